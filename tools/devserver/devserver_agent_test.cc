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

TEST(DevServerAgentTest, AgentGetsIdConfigurationAndFilesAndReportsStatusAndEvents) {
  testutil::TempDir dir;
  const std::string items = dir.Join("state/items/web");
  std::filesystem::create_directories(items + "/conf");
  std::ofstream(items + "/site.json") << R"({"port":80})";
  std::ofstream(items + "/site.files") << "conf/site.conf\n";
  std::ofstream(items + "/conf/site.conf") << "hello";
  Records records;
  Options o;
  o.listen = "127.0.0.1:0";
  o.state_dir = dir.Join("state");
  o.agent_keys = dir.Join("root/conf/key");  // where the agent reads them by default
  auto server = DevServer::Start(o, [&records](const nlohmann::json& r) { records.Add(r); });
  ASSERT_TRUE(server.ok()) << server.status();

  const std::string root = dir.Join("root");
  std::filesystem::create_directories(root + "/files");  // the agent stores into existing roots
  std::ofstream(root + "/conf/agent.yml") << absl::StrCat(
      "core:\n  shutdown_timeout: 2\n"
      "agent:\n  id_sync_interval: 1\n  upload_interval: 1\n  upload_delay: 1\n"
      "config:\n  sync_interval: 1\nfile:\n  sync_interval: 1\n  root_dirs: [\"files\"]\n"
      "upstream:\n  server: [\"",
      (*server)->address(), "\"]\n  last_server: [\"", (*server)->address(),
      "\"]\n  local_dns: [\"LOCAL\"]\n"
      "rpc:\n  local:\n    address: 127.0.0.1:0\n");
  const int out = open((root + "/agent.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  auto pid = daemonize::StartCopy({ZINTRA_AGENT_BIN, "-r", root}, e2e::CleanEnv(), out);
  close(out);
  ASSERT_TRUE(pid.ok()) << pid.status();
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      if (!e2e::WaitExit(pid).has_value()) kill(pid, SIGKILL);
      e2e::WaitExit(pid, absl::Seconds(5));
    }
  } stop{*pid};

  EXPECT_TRUE(records.Wait("id", "id", "agent-1").has_value())
      << e2e::ReadFile(root + "/agent.log");
  std::optional<nlohmann::json> status = records.Wait("status", "id", "agent-1");
  ASSERT_TRUE(status.has_value()) << e2e::ReadFile(root + "/agent.log");
  EXPECT_EQ((*status)["version"], "1.0.3");

  // The item's file is fetched into the agent's file store.
  const std::string address = "zintra://web/conf/site.conf.5." + Md5Hex("hello");
  EXPECT_TRUE(records.Wait("file", "path", address).has_value())
      << e2e::ReadFile(root + "/agent.log");
  const std::string stored = root + "/files/.zintra/web/conf/site.conf.5." + Md5Hex("hello");
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::ReadFile(stored) == "hello"; }))
      << e2e::ReadFile(root + "/agent.log");

  const int port = e2e::ListeningPort(*pid);
  ASSERT_GT(port, 0);
  const std::string body =
      absl::StrCat(R"({"topic":"hello","data":")", absl::Base64Escape(R"({"x":1})"), R"("})");
  const auto answer = e2e::AskTcp(
      port, absl::StrCat("POST /event HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         "Content-Type: application/json\r\nContent-Length: ",
                         body.size(), "\r\n\r\n", body));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(absl::StartsWith(*answer, "HTTP/1.1 200")) << *answer;
  std::optional<nlohmann::json> event = records.Wait("event", "topic", "hello");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["id"], "agent-1");
  EXPECT_EQ((*event)["data"], nlohmann::json({{"x", 1}}));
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
