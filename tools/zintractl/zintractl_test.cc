// zintractl against a real agent process: the built zintra-agent with its root directory in a
// temporary directory, its local server on 127.0.0.1:0 (the port is read back from /proc) and
// its upstream a fake central server on 127.0.0.1 with the test certificates.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/daemonize/daemonize.h"
#include "nlohmann/json.hpp"
#include "test/certs/testcerts.h"
#include "test/e2e/process/process_util.h"
#include "test/fakeupstream/fake_upstream.h"
#include "tools/zintractl/client.h"
#include "tools/zintractl/ctl.h"
#include "tools/zintractl/status.h"

namespace zintra::zintractl {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A port on 127.0.0.1 that is bound but never listened on, so connecting to it is refused for
// as long as the socket is open.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ZintractlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const testcerts::Certs& certs = testcerts::Get();
    fakeupstream::Options fo;
    fo.ca_path = certs.ca_crt;
    fo.cert_path = certs.server_crt;
    fo.key_path = certs.server_key;
    auto fake = fakeupstream::FakeUpstream::Start(fo);
    ASSERT_TRUE(fake.ok()) << fake.status();
    fake_ = fake->release();

    char tmpl[] = "/tmp/zintractl.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = new std::string(tmpl);
    chmod(root_->c_str(), 0755);  // an unprivileged user runs zintractl in one test
    std::filesystem::create_directories(*root_ + "/conf");
    base_conf_ = new std::string(absl::StrCat(
        "core:\n  id: ctl-agent\n  shutdown_timeout: 2\n  restart_timeout: 20\n"
        "agent:\n  upload_delay: 1\n"
        "upstream:\n  server: [\"",
        fake_->address(), "\"]\n  last_server: [\"", fake_->address(),
        "\"]\n  local_dns: [\"LOCAL\"]\n  server_name: ", testcerts::kServerName, "\n  ca_path: ",
        certs.ca_crt, "\n  cert_path: ", certs.agent_crt, "\n  key_path: ", certs.agent_key, "\n"));
    std::ofstream(*root_ + "/conf/agent.yml")
        << *base_conf_ << "rpc:\n  local:\n    address: 127.0.0.1:0\n";

    const int out = open((*root_ + "/agent.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    auto pid = daemonize::StartCopy({ZINTRA_AGENT_BIN, "-r", *root_}, e2e::CleanEnv(), out);
    close(out);
    ASSERT_TRUE(pid.ok()) << pid.status();
    agent_pid_ = *pid;
    ASSERT_TRUE(e2e::FileContains(*root_ + "/agent.log", "init zintra-agent success, running now"))
        << e2e::ReadFile(*root_ + "/agent.log");
    const int port = e2e::ListeningPort(agent_pid_);  // only the local server listens on TCP
    ASSERT_GT(port, 0) << e2e::ReadFile(*root_ + "/agent.log");
    local_ = new std::string(absl::StrCat("127.0.0.1:", port));
    // zintractl reads the agent's root and a configuration naming the port it got.
    WriteCtlConf("ctl.yml", *local_);
  }

  static void TearDownTestSuite() {
    if (agent_pid_ > 0) {
      kill(agent_pid_, SIGTERM);
      if (!e2e::WaitExit(agent_pid_, absl::Seconds(20)).has_value()) kill(agent_pid_, SIGKILL);
      e2e::WaitExit(agent_pid_, absl::Seconds(5));
    }
    delete fake_;
    if (root_ != nullptr) std::filesystem::remove_all(*root_);
    delete root_;
    delete local_;
    delete base_conf_;
  }

  static void WriteCtlConf(const std::string& name, const std::string& local,
                           const std::string& controller = "") {
    std::ofstream f(*root_ + "/conf/" + name);
    f << *base_conf_ << "rpc:\n  local:\n    address: " << local << "\n";
    if (!controller.empty()) f << "  controller:\n    address: " << controller << "\n";
  }

  // zintractl in this process with the test configuration.
  static Outcome Ctl(std::vector<std::string> args, const std::string& conf = "ctl.yml") {
    args.insert(args.begin(), {"zintractl", "-r", *root_, "-c", *root_ + "/conf/" + conf});
    std::ostringstream out, err;
    Outcome o;
    o.status = Main(args, out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // The built zintractl binary as a process; as the user "nobody" when `unprivileged`.
  static Outcome CtlBinary(const std::vector<std::string>& args, bool unprivileged) {
    std::vector<std::string> argv = {ZINTRACTL_BIN, "-r", *root_, "-c", *root_ + "/conf/ctl.yml"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string out_path = *root_ + "/ctl.out", err_path = *root_ + "/ctl.err";
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out, 1);
      dup2(err, 2);
      if (unprivileged &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(126);
      }
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(out);
    close(err);
    Outcome o;
    o.status = e2e::WaitExit(pid, absl::Seconds(20)).value_or(-1);
    o.out = e2e::ReadFile(out_path);
    o.err = e2e::ReadFile(err_path);
    return o;
  }

  static inline fakeupstream::FakeUpstream* fake_ = nullptr;
  static inline std::string* root_ = nullptr;
  static inline std::string* local_ = nullptr;
  static inline std::string* base_conf_ = nullptr;
  static inline pid_t agent_pid_ = -1;
};

TEST_F(ZintractlTest, Status) {
  // The agent reaches its upstream shortly after start-up.
  ASSERT_TRUE(e2e::Eventually([] {
    return Ctl({"status", "--output", "json"}).out.find(fake_->address()) != std::string::npos;
  })) << Ctl({"status"}).out;

  Outcome j = Ctl({"--output", "json", "status"});
  ASSERT_EQ(j.status, 0) << j.err;
  const json s = json::parse(j.out);
  EXPECT_EQ(s["version"], "1.0.3");
  EXPECT_EQ(s["state"], "RUNNING");
  EXPECT_EQ(s["upstream"], fake_->address());
  EXPECT_EQ(s["pid"], agent_pid_);
  EXPECT_GE(s["uptime_seconds"].get<int64_t>(), 0);
  EXPECT_EQ(s["local"], *local_);
  EXPECT_EQ(s["controller"], *root_ + "/var/run/agent-controller.sock");
  EXPECT_EQ(s["id"], "ctl-agent");
  EXPECT_EQ(s["children"], 0);

  Outcome t = Ctl({"status"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_THAT(t.out, HasSubstr("version     1.0.3\n"));
  EXPECT_THAT(t.out, HasSubstr("state       RUNNING\n"));
  EXPECT_THAT(t.out, HasSubstr("upstream    " + fake_->address() + "\n"));
  EXPECT_THAT(t.out, HasSubstr("id          ctl-agent\n"));
  EXPECT_THAT(t.out, HasSubstr("children    0\n"));

  // The binary itself, as an operator runs it.
  Outcome b = CtlBinary({"status"}, false);
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_THAT(b.out, HasSubstr("version     1.0.3\n"));
}

TEST_F(ZintractlTest, LogLevel) {
  Outcome get = Ctl({"log-level"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "level  info\n");
  Outcome set = Ctl({"log-level", "debug", "--output", "json"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(json::parse(set.out), json({{"level", "debug"}}));
  EXPECT_EQ(Ctl({"log-level"}).out, "level  debug\n");

  Outcome bad = Ctl({"log-level", "verbose"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("unknown log level: verbose"));
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(Ctl({"log-level", "info"}).status, 0);
}

TEST_F(ZintractlTest, LimitsWithoutProxyIsAnErrorAnswer) {
  // This agent serves no children, so it has no limiters: the agent answers INTERNAL.
  for (const char* output : {"text", "json"}) {
    SCOPED_TRACE(output);
    Outcome o = Ctl({"limits", "--output", output});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, StartsWith("zintractl: agent answered /limit: "));
    EXPECT_THAT(o.err, HasSubstr("(code 13, HTTP 500)"));
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(ZintractlTest, Query) {
  Outcome api = Ctl({"query", "api", "--output", "json"});
  ASSERT_EQ(api.status, 0) << api.err;
  EXPECT_TRUE(json::parse(api.out).contains("/query/upstream/current")) << api.out;

  for (const char* path : {"upstream/current", "/upstream/current", "/query/upstream/current"}) {
    SCOPED_TRACE(path);
    Outcome o = Ctl({"query", path});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "\"" + fake_->address() + "\"\n");
  }

  Outcome missing = Ctl({"query", "no/such"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("no such query handler: /query/no/such (HTTP 404)"));
}

TEST_F(ZintractlTest, EventsFollowsTheStream) {
  Outcome o;
  std::atomic<bool> done{false};
  std::thread follower([&] {
    o = Ctl({"events", "--topic", "deploy", "--count", "1", "--output", "json"});
    done = true;
  });
  // Published until the follower has one: the subscription starts when its request arrives.
  HttpClient client(*local_, false);
  const json push = {{"topic", "deploy"}, {"data", absl::Base64Escape(R"({"n":1})")}};
  ASSERT_TRUE(e2e::Eventually([&] {
    if (done) return true;
    auto r = client.Do("POST", "/event", push.dump(), absl::Seconds(5));
    EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.status().ToString());
    return e2e::Eventually([&] { return done.load(); }, absl::Milliseconds(500));
  }));
  follower.join();
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> lines = absl::StrSplit(o.out, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 1u) << o.out;
  const json e = json::parse(lines[0]);
  EXPECT_EQ(e["topic"], "deploy");
  EXPECT_EQ(e["id"], "ctl-agent");
  EXPECT_EQ(e["data"], json({{"n", 1}}));
  EXPECT_EQ(e["time"].get<std::string>().size(), 14u);
}

TEST_F(ZintractlTest, RunThroughController) {
  const std::string sock = *root_ + "/var/run/agent-controller.sock";
  ASSERT_TRUE(std::filesystem::exists(sock)) << "the agent serves its controller by default";
  Outcome ping = Ctl({"run", "ping"});
  ASSERT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out, "rc   0\nout  ping ok\nerr  -\n");

  Outcome shell = Ctl({"run", "shell", "cmd=printf 'a\\nb'; exit 3", "--output", "json"});
  EXPECT_EQ(shell.status, 1) << "a module's own failure is not 0";
  EXPECT_EQ(json::parse(shell.out), json({{"rc", 3}, {"out", "a\nb"}, {"err", ""}}));

  Outcome unknown = Ctl({"run", "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("module nosuch not found"));
}

// A stand-in for the controller on a unix socket: answers each request with the next canned
// answer and keeps what it was sent. Until the agent serves its controller, this shows what
// zintractl sends and how it shows the answers.
class ControllerStandIn {
 public:
  ControllerStandIn(const std::string& path, std::vector<std::string> answers)
      : path_(path), answers_(std::move(answers)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      for (const std::string& answer : answers_) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        size_t want = std::string::npos;
        while (req.size() < want) {
          const ssize_t n = read(c, buf, sizeof(buf));
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
          const size_t end = req.find("\r\n\r\n");
          const size_t cl = req.find("Content-Length: ");
          if (end != std::string::npos && cl != std::string::npos) {
            want = end + 4 + std::stoul(req.substr(cl + 16));
          }
        }
        requests_.push_back(req);
        const std::string status =
            absl::StartsWith(answer, "{\"code\"") ? "400 Bad Request" : "200 OK";
        const std::string rep =
            absl::StrCat("HTTP/1.1 ", status,
                         "\r\nContent-Type: application/json\r\n"
                         "Content-Length: ",
                         answer.size(), "\r\nConnection: close\r\n\r\n", answer);
        EXPECT_EQ(write(c, rep.data(), rep.size()), static_cast<ssize_t>(rep.size()));
        close(c);
      }
    });
  }
  ~ControllerStandIn() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  // Waits until every answer was given; requests() is then complete.
  void Join() { thread_.join(); }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  const std::string path_;
  const std::vector<std::string> answers_;
  int fd_ = -1;
  std::thread thread_;
  std::vector<std::string> requests_;
};

TEST_F(ZintractlTest, RunRequestAndAnswerForms) {
  const std::string path = *root_ + "/var/run/standin.sock";
  std::filesystem::create_directories(*root_ + "/var/run");
  WriteCtlConf("standin.yml", *local_, "var/run/standin.sock");  // relative to the root
  ControllerStandIn controller(
      path, {R"({"rc":0,"out":"line 1\nline 2\n","err":""})", R"({"rc":2,"out":"","err":"bad"})",
             R"({"code":9,"message":"module nosuch not found","details":[]})"});
  Outcome ok = Ctl({"run", "shell", "cmd=echo a=b", "user=", "--timeout", "30"}, "standin.yml");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "rc   0\nout  line 1\n     line 2\nerr  -\n");
  Outcome failed = Ctl({"--output", "json", "run", "shell", "cmd=false"}, "standin.yml");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(json::parse(failed.out), json({{"rc", 2}, {"out", ""}, {"err", "bad"}}));
  Outcome refused = Ctl({"run", "nosuch"}, "standin.yml");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zintractl: agent answered /task/run: module nosuch not found (code 9, HTTP 400)\n");
  EXPECT_EQ(refused.out, "");

  controller.Join();
  ASSERT_EQ(controller.requests().size(), 3u);
  const std::string& first = controller.requests()[0];
  EXPECT_THAT(first, StartsWith("POST /task/run HTTP/1.1\r\n"));
  const json body = json::parse(first.substr(first.find("\r\n\r\n") + 4));
  EXPECT_EQ(body, json({{"module", "shell"}, {"args", {{"cmd", "echo a=b"}, {"user", ""}}}}));
}

TEST_F(ZintractlTest, AgentNotRunning) {
  // A port nothing listens on, and a controller socket path with no socket.
  RefusingPort refusing;
  const std::string address = absl::StrCat("127.0.0.1:", refusing.port());
  WriteCtlConf("gone.yml", address, *root_ + "/var/run/gone.sock");
  const std::vector<std::vector<std::string>> cases = {
      {"status"}, {"log-level"}, {"limits"}, {"query", "api"}, {"events"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Outcome o = Ctl(args, "gone.yml");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "zintractl: agent not running at " + address + "\n");
  }
  Outcome run = Ctl({"run", "ping"}, "gone.yml");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "zintractl: agent not running at " + *root_ + "/var/run/gone.sock\n");
}

TEST_F(ZintractlTest, ControllerSocketWithoutPermission) {
  // A socket that only its owner (root here) may use; zintractl runs as another user.
  const std::string path = *root_ + "/var/run/closed.sock";
  std::filesystem::create_directories(*root_ + "/var/run");
  chmod((*root_ + "/var").c_str(), 0755);
  chmod((*root_ + "/var/run").c_str(), 0755);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  const bool root = geteuid() == 0;
  chmod(path.c_str(), root ? 0600 : 0);
  WriteCtlConf("ctl.yml", *local_, path);
  Outcome o = CtlBinary({"run", "ping"}, root);
  WriteCtlConf("ctl.yml", *local_);
  close(fd);
  unlink(path.c_str());
  if (o.status == 126) GTEST_SKIP() << "cannot switch to the user nobody here";
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(o.err, "zintractl: permission denied on " + path +
                       ": no write permission on the socket (connecting needs it; run as the "
                       "socket's owner or group, e.g. with sudo)\n");
}

TEST_F(ZintractlTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"status", "--output", "yaml"},
      {"run"},
      {"run", "shell", "novalue"},
      {"events", "--count", "0"},
      {"query"},
      {"status", "--bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    Outcome o = Ctl(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr("usage: zintractl"));
  }
}

TEST(StatusFormatTest, UptimeAndMissingValues) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {{-1, "-"},
               {0, "0s"},
               {59, "59s"},
               {61, "1m01s"},
               {3600 + 62, "1h01m02s"},
               {2 * 86400 + 3 * 3600 + 4 * 60 + 5, "2d03h04m05s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatUptime(c.seconds), c.text) << c.seconds;

  StatusInfo info;
  info.version = "1.0.3";
  const json j = StatusJson(info);
  EXPECT_EQ(j["version"], "1.0.3");
  EXPECT_TRUE(j["id"].is_null());
  EXPECT_TRUE(j["uptime"].is_null());
  for (const auto& [k, v] : StatusRows(info)) {
    if (k != "version") {
      EXPECT_EQ(v, "-") << k;
    }
  }
  // A pid file naming a process that is no agent (this test) gives nothing.
  const std::string pid_file = ::testing::TempDir() + "/zintractl_test.pid";
  std::ofstream(pid_file) << getpid();
  FillFromProcess(pid_file, &info);
  EXPECT_EQ(info.pid, -1);
  std::filesystem::remove(pid_file);
}

}  // namespace
}  // namespace zintra::zintractl
