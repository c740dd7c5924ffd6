// The development server with the built agent: the agent uses the keys the server made, gets
// its id, configuration and files from it, reports its status and passes a local event up.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "lib/daemonize/daemonize.h"
#include "test/e2e/process/process_util.h"
#include "test/util/temp_dir.h"
#include "tools/devserver/catalog.h"
#include "tools/devserver/server.h"

namespace zintra::devserver {
namespace {

class Records {
 public:
  void Add(const nlohmann::json& r) {
    absl::MutexLock l(&mu_);
    all_.push_back(r);
  }
  bool Seen(const std::string& kind) {
    absl::MutexLock l(&mu_);
    for (const auto& r : all_) {
      if (r["kind"] == kind) return true;
    }
    return false;
  }
  // The first record of `kind` whose `key` is `value`, once one has arrived.
  std::optional<nlohmann::json> Wait(const std::string& kind, const std::string& key,
                                     const std::string& value) {
    std::optional<nlohmann::json> found;
    e2e::Eventually([&] {
      absl::MutexLock l(&mu_);
      for (const auto& r : all_) {
        if (r["kind"] == kind && r.value(key, "") == value) found = r;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  absl::Mutex mu_;
  std::vector<nlohmann::json> all_ ABSL_GUARDED_BY(mu_);
};

// A development server with one catalog item and a file, and the built agent using it.
class DevServerAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string items = dir_.Join("state/items/web");
    std::filesystem::create_directories(items + "/conf");
    std::ofstream(items + "/site.json") << R"({"port":80})";
    std::ofstream(items + "/site.files") << "conf/site.conf\n";
    std::ofstream(items + "/conf/site.conf") << "hello";
    Options o;
    o.listen = "127.0.0.1:0";
    o.state_dir = dir_.Join("state");
    o.agent_keys = root_ + "/conf/key";  // where the agent reads them by default
    auto server = DevServer::Start(o, [this](const nlohmann::json& r) { records_.Add(r); });
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);

    std::filesystem::create_directories(root_ + "/files");  // the agent stores into existing roots
    std::ofstream(root_ + "/conf/agent.yml") << absl::StrCat(
        "core:\n  shutdown_timeout: 2\n"
        "agent:\n  id_sync_interval: 1\n  upload_interval: 1\n  upload_delay: 1\n"
        "config:\n  sync_interval: 1\nfile:\n  sync_interval: 1\n  root_dirs: [\"files\"]\n"
        "upstream:\n  server: [\"",
        server_->address(), "\"]\n  last_server: [\"", server_->address(),
        "\"]\n  local_dns: [\"LOCAL\"]\n"
        "rpc:\n  local:\n    address: 127.0.0.1:0\n");
    const int out = open((root_ + "/agent.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    auto pid = daemonize::StartCopy({ZINTRA_AGENT_BIN, "-r", root_}, e2e::CleanEnv(), out);
    close(out);
    ASSERT_TRUE(pid.ok()) << pid.status();
    pid_ = *pid;
    // Running and connected: its id came from the server and its status went there.
    ASSERT_TRUE(records_.Wait("id", "id", "agent-1").has_value()) << Log();
    status_ = records_.Wait("status", "id", "agent-1");
    ASSERT_TRUE(status_.has_value()) << Log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!e2e::WaitExit(pid_).has_value()) kill(pid_, SIGKILL);
      e2e::WaitExit(pid_, absl::Seconds(5));
    }
    server_.reset();
  }

  std::string Log() { return e2e::ReadFile(root_ + "/agent.log"); }

  testutil::TempDir dir_;
  const std::string root_ = dir_.Join("root");
  Records records_;
  std::unique_ptr<DevServer> server_;  // after records_: its report thread writes them
  pid_t pid_ = -1;
  std::optional<nlohmann::json> status_;
};

TEST_F(DevServerAgentTest, ConfigurationFilesStatusAndEvents) {
  EXPECT_EQ((*status_)["version"], "1.0.3");

  // The item's file is fetched into the agent's file store.
  const std::string address = "zintra://web/conf/site.conf.5." + Md5Hex("hello");
  EXPECT_TRUE(records_.Wait("file", "path", address).has_value()) << Log();
  const std::string stored = root_ + "/files/.zintra/web/conf/site.conf.5." + Md5Hex("hello");
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::ReadFile(stored) == "hello"; })) << Log();

  const int port = e2e::ListeningPort(pid_);
  ASSERT_GT(port, 0);
  const std::string body =
      absl::StrCat(R"({"topic":"hello","data":")", absl::Base64Escape(R"({"x":1})"), R"("})");
  const auto answer = e2e::AskTcp(
      port, absl::StrCat("POST /event HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         "Content-Type: application/json\r\nContent-Length: ",
                         body.size(), "\r\n\r\n", body));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(absl::StartsWith(*answer, "HTTP/1.1 200")) << *answer;
  std::optional<nlohmann::json> event = records_.Wait("event", "topic", "hello");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["id"], "agent-1");
  EXPECT_EQ((*event)["data"], nlohmann::json({{"x", 1}}));
}

TEST_F(DevServerAgentTest, TaskReachesTheAgentAndItsResultComesBack) {
  // The task manager registers its queries under "/task"; without it nothing pulls tasks.
  const auto api = e2e::HttpGet(e2e::ListeningPort(pid_), "/query/api");
  ASSERT_TRUE(api.has_value());
  if (api->find("\"/query/task/") == std::string::npos) {
    GTEST_SKIP() << "this agent build has no task manager yet";
  }
  ASSERT_TRUE(e2e::Eventually([&] { return records_.Seen("pull"); })) << Log();
  auto task = server_->SendTask("", "ping", {});
  ASSERT_TRUE(task.ok()) << task.status();
  EXPECT_EQ((*task)["id"], "agent-1");
  std::optional<nlohmann::json> result = server_->WaitResult(
      (*task)["tid"].get<std::string>(), absl::Now() + absl::Seconds(20), [] { return false; });
  ASSERT_TRUE(result.has_value()) << Log();
  EXPECT_EQ((*result)["rc"], 0);
  EXPECT_EQ((*result)["out"], "ping ok");
}

TEST(DevServerProcessTest, ServesUntilSignalledAndPrintsJsonLines) {
  testutil::TempDir dir;
  const std::string log = dir.Join("out.log");
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  auto pid = daemonize::StartCopy({DEVSERVER_BIN, "--listen", "127.0.0.1:0", "--state",
                                   dir.Join("state"), "--json", "--id", "solo"},
                                  e2e::CleanEnv(), out);
  close(out);
  ASSERT_TRUE(pid.ok()) << pid.status();
  ASSERT_TRUE(e2e::FileContains(log, "\"kind\":\"reload\"")) << e2e::ReadFile(log);
  std::vector<nlohmann::json> lines;
  std::istringstream in(e2e::ReadFile(log));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "listening") << "the banner comes first";
  EXPECT_EQ(lines[0]["control"], dir.Join("state/control.sock"));
  EXPECT_EQ(lines[1]["kind"], "reload");
  EXPECT_TRUE(std::filesystem::exists(dir.Join("state/agent-keys/agent.key")));

  ASSERT_EQ(kill(*pid, SIGTERM), 0);
  EXPECT_EQ(e2e::WaitExit(*pid), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("state/control.sock")));
}

}  // namespace
}  // namespace zintra::devserver
