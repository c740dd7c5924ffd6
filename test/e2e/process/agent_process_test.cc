// The built agent as a process: command line, logs in the foreground and as a daemon, pid
// file, process title, stop by signal (also during start-up), hot restart. Every address is on
// loopback, the local server binds port 0 (the test reads the bound port back), and nothing
// listens on the upstream port.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "gtest/gtest.h"
#include "lib/daemonize/daemonize.h"
#include "test/e2e/process/process_util.h"
#include "test/e2e/upstream/dns_responder.h"
#include "test/util/notify_socket.h"
#include "test/util/temp_dir.h"

namespace zintra::e2e {
namespace {

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/conf");
    WriteConf(Conf("[\"127.0.0.1:1\"]", "[\"LOCAL\"]"));
  }
  void TearDown() override {
    for (pid_t p : cleanup_) {
      if (!Gone(p)) kill(p, SIGKILL);
      WaitExit(p, absl::Seconds(5));
    }
  }

  // The test configuration with `servers` as upstream.server and `dns` as upstream.local_dns.
  static std::string Conf(const std::string& servers, const std::string& dns) {
    return absl::StrCat("core:\n  restart_timeout: 20\n  shutdown_timeout: 2\n",
                        "upstream:\n  server: ", servers, "\n  last_server: []\n",
                        "  local_dns: ", dns, "\n", "rpc:\n  local:\n    address: 127.0.0.1:0\n");
  }

  // Replaces the whole file. The temporary stream is closed at the end of the statement, so an
  // agent started next reads the full text.
  void WriteConf(const std::string& yaml) { std::ofstream(root_ + "/conf/agent.yml") << yaml; }

  // Starts the agent with `args` after the program name; stdout and stderr go to `log`
  // (under the root).
  pid_t Start(const std::vector<std::string>& args, const std::string& log = "out.log") {
    std::vector<std::string> argv = {ZINTRA_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    int out = open((root_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(out, 0);
    std::vector<std::string> env = CleanEnv();
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    auto pid = daemonize::StartCopy(argv, env, out);
    close(out);
    EXPECT_TRUE(pid.ok()) << pid.status();
    if (!pid.ok()) return -1;
    cleanup_.push_back(*pid);
    return *pid;
  }
  std::string Log(const std::string& name = "out.log") { return ReadFile(root_ + "/" + name); }
  std::string PidFile() { return root_ + "/var/run/zintra-agent.pid"; }
  pid_t ReadPidFile() {
    int pid = 0;
    return absl::SimpleAtoi(ReadFile(PidFile()), &pid) ? pid : -1;
  }

  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
  std::vector<pid_t> cleanup_;
  std::vector<std::string> extra_env_;  // added to the environment of Start
};

TEST_F(AgentProcessTest, VersionNeedsNoConfig) {
  WriteConf("core: [\n");  // broken
  for (const char* flag : {"--version", "-v"}) {
    SCOPED_TRACE(flag);
    std::filesystem::remove(root_ + "/out.log");
    pid_t pid = Start({flag, "--root-dir", root_});
    EXPECT_EQ(WaitExit(pid), 0);
    EXPECT_TRUE(absl::StartsWith(Log(), "zintra-agent 1.0.3, Compiler: ")) << Log();
  }
  pid_t pid = Start({"--root-dir", root_}, "broken.log");
  EXPECT_EQ(WaitExit(pid), 1);
  EXPECT_TRUE(
      absl::StrContains(Log("broken.log"), " parse config " + root_ + "/conf/agent.yml fail: "))
      << Log("broken.log");
}

TEST_F(AgentProcessTest, HelpAndBadOptionsExit2) {
  const char* cases[] = {"-h", "--help", "--no-such-option"};
  for (const char* flag : cases) {
    SCOPED_TRACE(flag);
    // Otherwise the usage text of the previous run would satisfy the checks of this one.
    std::filesystem::remove(root_ + "/out.log");
    pid_t pid = Start({flag});
    // Asking for help ends with the same exit code as a bad option.
    EXPECT_EQ(WaitExit(pid), 2);
    EXPECT_TRUE(absl::StrContains(Log(), "Usage of " + std::string(ZINTRA_AGENT_BIN) + ":"))
        << Log();
    EXPECT_TRUE(absl::StrContains(Log(), "--root-dir string")) << Log();
  }
}

TEST_F(AgentProcessTest, ForegroundLogsToStderrAndStopsBySignal) {
  // Log paths in the file are ignored in the foreground.
  pid_t pid = Start({"-r", root_});
  ASSERT_TRUE(FileContains(root_ + "/out.log", "init zintra-agent success, running now")) << Log();
  EXPECT_EQ(ReadPidFile(), pid);
  EXPECT_EQ(Title(pid), std::string(ZINTRA_AGENT_BIN) + " -r " + root_ + " (RUNNING)");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/log/agent.log"));
  std::optional<std::string> metrics = HttpGet(ListeningPort(pid), "/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_TRUE(absl::StrContains(*metrics, "zintra_build_info{version=\"1.0.3\"} 1")) << *metrics;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0) << Log();
  EXPECT_TRUE(absl::StrContains(Log(), "receive SIGTERM, stopping...")) << Log();
  EXPECT_TRUE(absl::StrContains(Log(), "zintra agent exit by signal")) << Log();
  EXPECT_TRUE(std::filesystem::exists(PidFile())) << "left in place";
}

TEST_F(AgentProcessTest, DaemonWritesLogFilesAndLauncherExits) {
  pid_t launcher = Start({"--daemon", "--root-dir", root_});
  EXPECT_EQ(WaitExit(launcher), 0) << Log();
  ASSERT_TRUE(FileContains(root_ + "/var/log/agent.log", "init zintra-agent success, running now"))
      << Log() << ReadFile(root_ + "/stderr.log");
  pid_t daemon = ReadPidFile();
  ASSERT_GT(daemon, 0);
  cleanup_.push_back(daemon);
  EXPECT_NE(daemon, launcher);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/stderr.log"));
  EXPECT_FALSE(absl::StrContains(Log(), "init zintra-agent success"))
      << "nothing on the launcher's stderr";

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(WaitGone(daemon));
  EXPECT_TRUE(FileContains(root_ + "/var/log/agent.log", "zintra agent exit by signal"));
}

TEST_F(AgentProcessTest, DaemonWithoutAccessLogPathFails) {
  WriteConf("log:\n  access_path: \"\"\n");
  pid_t pid = Start({"-d", "-r", root_});
  EXPECT_EQ(WaitExit(pid), 1);
  EXPECT_TRUE(absl::StrContains(Log(), "access log path must not be empty at daemon mode"))
      << Log();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/log"));
}

TEST_F(AgentProcessTest, HotRestartReplacesTheProcess) {
  pid_t first = Start({"-r", root_});
  ASSERT_TRUE(FileContains(root_ + "/out.log", "init zintra-agent success, running now")) << Log();
  const int local_port = ListeningPort(first);
  ASSERT_NE(local_port, 0);

  // Requests to the local address run through the whole restart: the listening socket is
  // handed over, so none may be refused or fail.
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::thread client([&] {
    while (!stop) {
      std::optional<std::string> got = HttpGet(local_port, "/version");
      if (got.has_value() && absl::StartsWith(*got, "HTTP/1.1 200")) {
        ++ok;
      } else {
        ++failed;
      }
    }
  });
  ASSERT_TRUE(Eventually([&] { return ok > 0; }));

  ASSERT_EQ(kill(first, SIGHUP), 0);
  // The successor logs to stderr.log in the root; it stops the predecessor once it runs.
  EXPECT_EQ(WaitExit(first), 0) << Log() << ReadFile(root_ + "/stderr.log");
  const std::string successor_log = ReadFile(root_ + "/stderr.log");
  EXPECT_TRUE(absl::StrContains(successor_log, "send SIGTERM to parent process")) << successor_log;
  EXPECT_TRUE(absl::StrContains(Log(), "receive SIGHUP, forking...")) << Log();
  EXPECT_TRUE(absl::StrContains(Log(), "zintra agent exit by signal")) << Log();

  ASSERT_TRUE(Eventually([&] { return ReadPidFile() != first && ReadPidFile() > 0; }));
  pid_t second = ReadPidFile();
  cleanup_.push_back(second);
  EXPECT_TRUE(Eventually([&] { return absl::EndsWith(Title(second), "(RUNNING)"); }))
      << Title(second);
  const int before = ok;
  EXPECT_TRUE(Eventually([&] { return ok > before + 10; })) << "the successor answers";
  stop = true;
  client.join();
  EXPECT_EQ(failed.load(), 0) << ok.load() << " succeeded";
  EXPECT_TRUE(absl::StrContains(successor_log, "reuse parent local listener")) << successor_log;
  EXPECT_EQ(ListeningPorts(second), std::vector<int>{local_port}) << "the very same socket";

  ASSERT_EQ(kill(second, SIGTERM), 0);
  EXPECT_TRUE(WaitGone(second));
  EXPECT_TRUE(FileContains(root_ + "/stderr.log", "zintra agent exit by signal"));
}

// The service manager hears READY=1 once start-up is complete, MAINPID and READY=1 from a
// hot-restart successor before it stops its predecessor (which then stays silent: it is no
// longer the service's main process), and STOPPING=1 on an orderly stop.
TEST_F(AgentProcessTest, TellsTheServiceManagerReadyRestartAndStop) {
  const std::string name = root_ + "/notify.sock";
  testutil::NotifySocket sock(name);
  ASSERT_TRUE(sock.bound());
  extra_env_ = {"NOTIFY_SOCKET=" + name};
  pid_t first = Start({"-r", root_});
  EXPECT_EQ(sock.Receive(), "READY=1") << Log();

  ASSERT_EQ(kill(first, SIGHUP), 0);
  std::optional<std::string> restarted = sock.Receive();
  ASSERT_TRUE(restarted.has_value()) << Log() << ReadFile(root_ + "/stderr.log");
  int second = 0;
  absl::string_view msg(*restarted);
  ASSERT_TRUE(absl::ConsumePrefix(&msg, "MAINPID=")) << *restarted;
  ASSERT_TRUE(absl::ConsumeSuffix(&msg, "\nREADY=1")) << *restarted;
  ASSERT_TRUE(absl::SimpleAtoi(msg, &second)) << *restarted;
  cleanup_.push_back(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(WaitExit(first), 0) << Log();
  EXPECT_EQ(sock.Receive(absl::Milliseconds(200)), std::nullopt) << "the predecessor stays silent";

  ASSERT_EQ(kill(second, SIGTERM), 0);
  EXPECT_EQ(sock.Receive(), "STOPPING=1");
  EXPECT_TRUE(WaitGone(second));
}

// A start-up stuck on a resolver that never answers (the upstream server is a name, the only
// DNS server a silent one) still stops at once on SIGTERM, as an orderly stop does.
TEST_F(AgentProcessTest, StopSignalDuringStartUpEndsTheProcessPromptly) {
  auto dns = upstream::testing::DNSResponder::Start();
  ASSERT_NE(dns, nullptr) << "binding UDP port 53 on loopback needs root";
  dns->SetSilent(true);
  WriteConf(Conf("[\"center.zintra.test:6027\"]", "[\"" + dns->ip() + "\"]"));
  pid_t pid = Start({"-r", root_});
  ASSERT_TRUE(Eventually([&] { return dns->questions() > 0; })) << Log();

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // The resolver's own time-outs alone would hold the start-up for ten seconds.
  EXPECT_EQ(WaitExit(pid, absl::Seconds(3)), 0) << Log();
  EXPECT_TRUE(absl::StrContains(Log(), "receive SIGTERM, stopping...")) << Log();
  EXPECT_TRUE(absl::StrContains(Log(), "zintra agent exit by signal")) << Log();
  EXPECT_FALSE(absl::StrContains(Log(), "init zintra-agent success")) << Log();
  EXPECT_FALSE(absl::StrContains(Log(), "zintra agent exit with error")) << Log();
}

}  // namespace
}  // namespace zintra::e2e
