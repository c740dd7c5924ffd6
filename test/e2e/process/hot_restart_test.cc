// Hot restart across real processes, with a TCP and a unix listener handed over by the
// Forker (the harness program is a miniature agent around it).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "gtest/gtest.h"
#include "lib/daemonize/daemonize.h"
#include "test/e2e/process/process_util.h"
#include "test/util/temp_dir.h"

namespace zintra::e2e {
namespace {

class HotRestartTest : public ::testing::Test {
 protected:
  void SetUp() override { sock_ = root_ + "/ctl.sock"; }
  void TearDown() override {
    for (const auto& [pid, port] : Pids()) kill(pid, SIGKILL);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      std::string name = e.path().filename().string();
      int pid = 0;
      if (absl::StartsWith(name, "hanging.") && absl::SimpleAtoi(name.substr(8), &pid)) {
        kill(pid, SIGKILL);
      }
    }
    if (first_ > 0) {
      kill(first_, SIGKILL);
      WaitExit(first_, absl::Seconds(5));
    }
  }

  // Starts the first harness (our child) with its log in root/first.log; waits until it runs.
  void StartFirst(int restart_timeout = 60) {
    int out = open((root_ + "/first.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    auto pid = daemonize::StartCopy(
        {ZINTRA_FORKER_HARNESS, "--root", root_, "--tcp", "127.0.0.1:0", "--unix", sock_,
         "--restart-timeout", std::to_string(restart_timeout)},
        CleanEnv(), out);
    close(out);
    ASSERT_TRUE(pid.ok()) << pid.status();
    first_ = *pid;
    ASSERT_TRUE(Eventually([&] { return Pids().count(first_) == 1; })) << FirstLog();
    port_ = Pids()[first_];
  }

  // pid -> TCP port of every harness that reached RUNNING.
  std::map<pid_t, int> Pids() {
    std::map<pid_t, int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      const std::string file = e.path().filename().string();
      absl::string_view name = file;
      int pid = 0, port = 0;
      if (absl::ConsumePrefix(&name, "ready.") && absl::SimpleAtoi(name, &pid) &&
          absl::SimpleAtoi(absl::StripTrailingAsciiWhitespace(ReadFile(e.path().string())),
                           &port)) {
        out[pid] = port;
      }
    }
    return out;
  }
  std::string FirstLog() { return ReadFile(root_ + "/first.log"); }
  std::string SuccessorLog() { return ReadFile(root_ + "/stderr.log"); }

  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
  std::string sock_;
  pid_t first_ = -1;
  int port_ = 0;
};

TEST_F(HotRestartTest, SuccessorTakesOverBothSocketsWithoutRefusingAnyone) {
  StartFirst();
  EXPECT_TRUE(absl::EndsWith(Title(first_), "(RUNNING)")) << Title(first_);

  // Clients connect in a loop through the whole restart; none may be refused.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::mutex seen_mu;
  std::map<std::string, int> seen;  // answering pid -> connections
  std::thread client([&] {
    while (!stop) {
      for (bool tcp : {true, false}) {
        std::optional<std::string> got = tcp ? AskTcp(port_) : AskUnix(sock_);
        if (!got.has_value() || got->empty()) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> l(seen_mu);
        ++seen[std::string(absl::StripTrailingAsciiWhitespace(*got))];
      }
    }
  });

  ASSERT_EQ(kill(first_, SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return Pids().size() == 2; })) << FirstLog() << SuccessorLog();
  pid_t second = 0;
  for (auto [pid, port] : Pids()) {
    if (pid != first_) second = pid;
    EXPECT_EQ(port, port_) << "the same socket";
  }
  EXPECT_EQ(WaitExit(first_), 0) << FirstLog();
  const pid_t old_first = first_;
  first_ = -1;
  // Keep connecting until the successor has answered a few times on its own.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(seen_mu);
    return seen[std::to_string(second)] >= 20;
  }));
  stop = true;
  client.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(seen[std::to_string(old_first)], 0) << "clients were served before the restart";

  const std::string first_log = FirstLog();
  EXPECT_TRUE(absl::StrContains(first_log, "receive SIGHUP, forking...")) << first_log;
  EXPECT_TRUE(absl::StrContains(first_log, "receive SIGTERM, stopping...")) << first_log;
  EXPECT_TRUE(absl::StrContains(first_log, "harness exit by signal")) << first_log;
  EXPECT_TRUE(absl::StrContains(SuccessorLog(), "send SIGTERM to parent process"));
  struct stat st;
  EXPECT_EQ(stat(sock_.c_str(), &st), 0) << "the socket file outlives the predecessor";

  // The successor, now adopted by another process, restarts in turn: it is no longer a
  // waiting successor, whoever its new parent is.
  ASSERT_EQ(kill(second, SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return Pids().size() == 3; })) << SuccessorLog();
  EXPECT_TRUE(WaitGone(second)) << SuccessorLog();
  std::optional<std::string> third = AskUnix(sock_);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, std::to_string(second) + "\n");
  EXPECT_FALSE(absl::StrContains(SuccessorLog(), "please wait")) << SuccessorLog();
}

TEST_F(HotRestartTest, PendingRestartRefusesSighupAndSuccessorWaits) {
  std::ofstream(root_ + "/hang-successor") << "";
  StartFirst();
  ASSERT_EQ(kill(first_, SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return absl::EndsWith(Title(first_), "(RESTARTING)"); }))
      << Title(first_);
  // The successor's pid: the one child process of the first harness.
  pid_t second = 0;
  ASSERT_TRUE(Eventually([&] {
    std::vector<pid_t> children = ChildrenOf(first_);
    if (children.size() != 1) return false;
    second = children[0];
    return true;
  }));

  // Refused, and refused again (one at a time: pending signals of one kind merge).
  const std::string refused = "process is already forked, don't send SIGHUP any more";
  for (size_t times = 1; times <= 2; ++times) {
    ASSERT_EQ(kill(first_, SIGHUP), 0);
    EXPECT_TRUE(Eventually([&] {
      std::string log = FirstLog();
      size_t n = 0;
      for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) {
        ++n;
      }
      return n == times;
    })) << FirstLog();
  }
  EXPECT_TRUE(absl::StrContains(FirstLog(), "fork fail"));

  // A SIGHUP to the waiting successor is only acknowledged. (Sent once it has blocked its
  // signals: a process that has only just been started still dies of one.)
  ASSERT_TRUE(Eventually(
      [&] { return std::filesystem::exists(root_ + "/hanging." + std::to_string(second)); }));
  ASSERT_EQ(kill(second, SIGHUP), 0);
  EXPECT_TRUE(FileContains(root_ + "/stderr.log",
                           "receive SIGHUP, but parent is still running, please wait"))
      << SuccessorLog();

  // Both serve the shared sockets meanwhile; once the successor dies, the predecessor alone
  // serves on, RUNNING again.
  EXPECT_TRUE(AskTcp(port_).has_value());
  ASSERT_EQ(kill(second, SIGKILL), 0);
  EXPECT_TRUE(FileContains(root_ + "/first.log", "child process exit with error"));
  EXPECT_TRUE(Eventually([&] { return absl::EndsWith(Title(first_), "(RUNNING)"); }));
  EXPECT_EQ(AskUnix(sock_), std::to_string(first_) + "\n");
  EXPECT_EQ(AskTcp(port_), std::to_string(first_) + "\n");
}

TEST_F(HotRestartTest, FailingSuccessorLeavesPredecessorRunning) {
  std::ofstream(root_ + "/fail-successor") << "";
  StartFirst();
  ASSERT_EQ(kill(first_, SIGHUP), 0);
  EXPECT_TRUE(FileContains(root_ + "/first.log", "child process exit with error")) << FirstLog();
  EXPECT_TRUE(absl::StrContains(FirstLog(), "exit status 1"));
  EXPECT_TRUE(Eventually([&] { return absl::EndsWith(Title(first_), "(RUNNING)"); }));
  EXPECT_EQ(AskTcp(port_), std::to_string(first_) + "\n");
  EXPECT_EQ(AskUnix(sock_), std::to_string(first_) + "\n");

  // Ready for another restart, which now succeeds.
  std::filesystem::remove(root_ + "/fail-successor");
  ASSERT_EQ(kill(first_, SIGHUP), 0);
  EXPECT_EQ(WaitExit(first_), 0) << FirstLog();
  first_ = -1;
  EXPECT_EQ(Pids().size(), 2u);
}

TEST_F(HotRestartTest, SlowSuccessorIsKilled) {
  std::ofstream(root_ + "/hang-successor") << "";
  StartFirst(/*restart_timeout=*/1);
  ASSERT_EQ(kill(first_, SIGHUP), 0);
  EXPECT_TRUE(FileContains(root_ + "/first.log", "child process start time too long, kill it"));
  EXPECT_TRUE(FileContains(root_ + "/first.log", "child process exit with error"));
  EXPECT_TRUE(Eventually([&] { return absl::EndsWith(Title(first_), "(RUNNING)"); }));
}

}  // namespace
}  // namespace zintra::e2e
