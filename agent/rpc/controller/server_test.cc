#include "agent/rpc/controller/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "agent/manager/task/module/modules.h"
#include "gmock/gmock.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pb/controller/local_task.grpc.pb.h"
#include "test/util/eventually.h"
#include "test/util/memory_log.h"
#include "test/util/temp_dir.h"

namespace zintra::controller {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class NoCopier : public module::FileCopier {
 public:
  absl::Status Copy(const zintrasync::ContextPtr&, const module::CopyRequest&) override {
    return absl::UnimplementedError("no copy here");
  }
};

int ConnectUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof(sa.sun_path) - 1));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct HttpReply {
  int status = 0;
  nlohmann::json body;
};

// One HTTP/1.1 POST over the unix socket, read to the end (Connection: close).
HttpReply Post(const std::string& socket, const std::string& path, const std::string& body) {
  HttpReply reply;
  const int fd = ConnectUnix(socket);
  if (fd < 0) return reply;
  const std::string req =
      absl::StrCat("POST ", path, " HTTP/1.1\r\nHost: localhost\r\n",
                   "Content-Type: application/json\r\nContent-Length: ", body.size(),
                   "\r\nConnection: close\r\n\r\n", body);
  (void)!write(fd, req.data(), req.size());
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) in.append(buf, static_cast<size_t>(n));
  close(fd);
  const size_t sp = in.find(' ');
  const size_t head_end = in.find("\r\n\r\n");
  if (sp == std::string::npos || head_end == std::string::npos) return reply;
  (void)absl::SimpleAtoi(in.substr(sp + 1, 3), &reply.status);
  reply.body = nlohmann::json::parse(in.substr(head_end + 4), nullptr, false);
  return reply;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    module::Settings ms;
    ms.env = module::GetTaskEnv();
    modules_ = std::make_unique<module::Modules>(ms, copier_, *log_, utils::RealClock::Get());
    settings_.address = dir_.Join("run/agent-controller.sock");
    settings_.shutdown_timeout = absl::Seconds(5);
  }
  ~ControllerTest() override { Stop(); }

  absl::Status Start(std::unique_ptr<forker::Listener> inherited = nullptr) {
    server_ = std::make_unique<ControllerRPCServer>(settings_, *modules_, *log_, *log_);
    absl::Status st = server_->Init(std::move(inherited));
    if (!st.ok()) return st;
    ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    runner_ = std::thread([this] { run_result_ = server_->Run(ctx_); });
    return absl::OkStatus();
  }
  void Stop() {
    if (ctx_) ctx_->Cancel();
    if (runner_.joinable()) runner_.join();
    server_.reset();
  }
  std::unique_ptr<::controller::LocalTask::Stub> Stub() {
    return ::controller::LocalTask::NewStub(grpc::CreateChannel(
        "unix:" + server_->listener()->address(), grpc::InsecureChannelCredentials()));
  }

  testutil::TempDir dir_;
  std::shared_ptr<testutil::MemorySink> sink_ = std::make_shared<testutil::MemorySink>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(sink_, false);
  NoCopier copier_;
  std::unique_ptr<module::Modules> modules_;
  Settings settings_;
  std::unique_ptr<ControllerRPCServer> server_;
  zintrasync::ContextPtr ctx_;
  std::thread runner_;
  absl::Status run_result_;
};

TEST_F(ControllerTest, HttpRunCases) {
  mode_t old = umask(0);
  absl::Status st = Start();
  umask(old);
  ASSERT_TRUE(st.ok()) << st;
  struct stat sb;
  ASSERT_EQ(stat(settings_.address.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0600u) << "owner only, whatever the umask";

  const struct {
    const char* body;
    int status;
    const char* field;
    const char* want;
  } cases[] = {
      {R"({"module":"ping"})", 200, "out", "ping ok"},
      {R"({"module":"shell","args":{"cmd":"echo hi; exit 4"}})", 200, "out", "hi\n"},
      {R"({"args":{"cmd":"true"}})", 500, "message", "need module argument"},
      {R"({"module":"nope"})", 400, "message", "module nope not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = Post(settings_.address, "/task/run", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    ASSERT_TRUE(r.body.is_object()) << r.body;
    EXPECT_EQ(r.body.value(c.field, ""), c.want) << r.body;
  }
  HttpReply shell = Post(settings_.address, "/task/run",
                         R"({"module":"shell","args":{"cmd":"echo hi; exit 4"}})");
  EXPECT_EQ(shell.body.value("rc", 0), 4);
  Stop();
  EXPECT_TRUE(run_result_.ok() || http::IsServerClosed(run_result_)) << run_result_;
  EXPECT_NE(stat(settings_.address.c_str(), &sb), 0) << "socket file removed at close";
}

TEST_F(ControllerTest, GrpcCancelKillsTheCommand) {
  ASSERT_TRUE(Start().ok());
  auto stub = Stub();
  {
    grpc::ClientContext cc;
    ::controller::LocalTaskRequest req;
    req.set_module("ping");
    ::controller::LocalTaskResult rep;
    ASSERT_TRUE(stub->Run(&cc, req, &rep).ok());
    EXPECT_EQ(rep.out(), "ping ok");
  }
  {
    grpc::ClientContext cc;
    ::controller::LocalTaskRequest req;
    req.set_module("Ping");
    ::controller::LocalTaskResult rep;
    grpc::Status s = stub->Run(&cc, req, &rep);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(s.error_message(), "module Ping not found");
  }

  const std::string pid_file = dir_.Join("cmd.pid");
  grpc::ClientContext cc;
  ::controller::LocalTaskRequest req;
  req.set_module("shell");
  (*req.mutable_args())["cmd"] = absl::StrCat("echo $$ > ", pid_file, "; exec sleep 1000");
  ::controller::LocalTaskResult rep;
  std::thread canceller([&] {
    testutil::Eventually([&] { return std::ifstream(pid_file).peek() != EOF; });
    cc.TryCancel();
  });
  grpc::Status s = stub->Run(&cc, req, &rep);
  canceller.join();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::CANCELLED);
  std::string text;
  std::getline(std::ifstream(pid_file), text);
  EXPECT_TRUE(testutil::Eventually([&] {
    std::ifstream stat_file("/proc/" + text + "/stat");
    std::string line;
    return !std::getline(stat_file, line) || line.find(") Z") != std::string::npos;
  })) << "command "
      << text << " still running";
  EXPECT_TRUE(sink_->WaitFor("task is canced, start to kill process", absl::Seconds(5)));
}

TEST_F(ControllerTest, SocketPathRules) {
  std::filesystem::create_directories(dir_.Join("run"));
  // A regular file, or anything without ".sock", is not ours to replace.
  std::ofstream(settings_.address) << "data";
  EXPECT_EQ(Start().message(), "unix sock path is invalid: " + settings_.address);
  std::filesystem::remove(settings_.address);
  settings_.address = dir_.Join("run/ctl");
  mkdir(settings_.address.c_str(), 0755);
  EXPECT_EQ(Start().message(), "unix sock path is invalid: " + settings_.address);

  // A stale socket file (its owner gone) is replaced.
  settings_.address = dir_.Join("run/stale.sock");
  {
    absl::StatusOr<std::unique_ptr<forker::Listener>> l =
        forker::Listener::ListenUnix(settings_.address);
    ASSERT_TRUE(l.ok());
    (*l)->SetUnlinkOnClose(false);
  }
  ASSERT_TRUE(std::filesystem::exists(settings_.address));
  ASSERT_TRUE(Start().ok());
  EXPECT_TRUE(sink_->Contains("remove old socket file"));
  EXPECT_EQ(Post(settings_.address, "/task/run", R"({"module":"ping"})").status, 200);

  // A live one is left to its owner.
  ControllerRPCServer second(settings_, *modules_, *log_, *log_);
  EXPECT_THAT(std::string(second.Init(nullptr).message()),
              StartsWith("listen controller address " + settings_.address + " fail: "));
  EXPECT_EQ(Post(settings_.address, "/task/run", R"({"module":"ping"})").status, 200);
}

TEST_F(ControllerTest, LongPathGoesRelativeToTheWorkingDirectory) {
  // Long as an absolute path, short enough relative to the temporary directory.
  const std::string deep =
      dir_.Join("deeper-directory" + std::string(110 - dir_.path().size() - 40, 'x'));
  settings_.address = deep + "/agent-controller.sock";
  ASSERT_GT(settings_.address.size(), kMaxSocketPath);
  ASSERT_LE(settings_.address.size() - dir_.path().size() - 1, kMaxSocketPath);

  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  absl::Status st = Start();
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_THAT(server_->listener()->address(), StartsWith("deeper-directoryx"));
  EXPECT_EQ(Post(server_->listener()->address(), "/task/run", R"({"module":"ping"})").status, 200);
  auto stub = Stub();
  grpc::ClientContext cc;
  ::controller::LocalTaskRequest req;
  req.set_module("ping");
  ::controller::LocalTaskResult rep;
  EXPECT_TRUE(stub->Run(&cc, req, &rep).ok());
  Stop();

  ASSERT_EQ(chdir("/"), 0);  // the path is not under the working directory now
  EXPECT_EQ(Start().message(), "unix socket path length must less than 92");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(ControllerTest, InheritedListener) {
  absl::StatusOr<std::unique_ptr<forker::Listener>> tcp =
      forker::Listener::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(Start(*std::move(tcp)).message(), "parent controller is not an unix socket");

  std::filesystem::create_directories(dir_.Join("run"));
  absl::StatusOr<std::unique_ptr<forker::Listener>> unix =
      forker::Listener::ListenUnix(settings_.address);
  ASSERT_TRUE(unix.ok());
  (*unix)->SetUnlinkOnClose(false);  // as handed over by a predecessor
  ASSERT_TRUE(Start(*std::move(unix)).ok());
  EXPECT_TRUE(sink_->Contains("reuse parent controller listener"));
  EXPECT_EQ(Post(settings_.address, "/task/run", R"({"module":"ping"})").status, 200);
  Stop();
  EXPECT_FALSE(std::filesystem::exists(settings_.address)) << "the last server removes it";
}

}  // namespace
}  // namespace zintra::controller
