/*
 * Exercises the fork and hand-over logic with real child processes, sockets and descriptors, all
 * kept in a temporary directory per test. The fixture builds a Forker around a fake listener
 * source, an in-memory log and a process state manager; a test then forks a small shell command as
 * the successor and watches the outcome through log lines, forked() and the recorded state. Most
 * outcomes arrive from other threads or processes, so they are awaited with a time limit rather
 * than checked at once. Environment variables and descriptor numbers belong to the whole process,
 * so tests that change them must put them back.
 */
#include "lib/forker/forker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lib/utils/signal_exit.h"
#include "test/util/memory_log.h"

namespace zintra::forker {
namespace {

// Writes straight to descriptor 2 with no buffer, so a line logged just before a forced exit still
// reaches the death test, which matches on the child's stderr.
class StderrSinkForTest : public logger::Sink {
 public:
  absl::Status Write(std::string_view line) override {
    ssize_t n = write(2, line.data(), line.size());
    (void)n;
    return absl::OkStatus();
  }
};

// The map holds plain pointers, so the test body keeps ownership and its listeners must outlive
// the Forker that reads them.
class FakeSource : public ListenerSource {
 public:
  ListenerMap GetListeners() override { return map; }
  ListenerMap map;
};

std::string ReadFile(const std::string& path) {
  // A file that does not exist reads as an empty string, which lets callers poll for output before
  // the child has created it.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The descriptors process `pid` holds, in ascending order.
std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> fds;
  // With an error code passed in, a directory that can't be opened gives an empty range, so a
  // process that is already gone yields an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  // Sorting happens on the numbers, not the names, so 10 comes after 9.
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred, absl::Duration timeout = absl::Seconds(10)) {
  absl::Time end = absl::Now() + timeout;
  // The predicate is tried before the clock is looked at, so it runs at least once even with a
  // zero timeout.
  while (!pred()) {
    if (absl::Now() > end) return false;
    absl::SleepFor(absl::Milliseconds(5));
  }
  return true;
}

// A process counts as a successor when its recorded parent is still its parent and the address
// list is not empty. 100/100 with an address passes; 100/4242 fails because the process has been
// adopted since.
TEST(IsChildTest, Rule) {
  const struct {
    pid_t recorded, now;
    const char* env;
    bool want;
  } cases[] = {
      {100, 100, "127.0.0.1:6026", true},   {100, 100, "", false}, {100, 100, nullptr, false},
      {100, 1, "127.0.0.1:6026", false},     // predecessor gone, adopted by init
      {100, 4242, "127.0.0.1:6026", false},  // adopted by a subreaper that is not pid 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.recorded << " " << c.now << " " << (c.env ? c.env : "-"));
    EXPECT_EQ(IsChildOf(c.recorded, c.now, c.env), c.want);
  }
}

// Empty entries must survive, because an entry's index decides its descriptor: in "a,,c" the "c"
// has index 2 and so belongs to descriptor 3 + 2 = 5. An empty value means no entries at all, not
// one empty entry.
TEST(ParseForkAddrsTest, Positions) {
  const struct {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"127.0.0.1:6026", {"127.0.0.1:6026"}},
      {"a,b", {"a", "b"}},
      {"a,,c", {"a", "", "c"}},
      {",b", {"", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseForkAddrs(c.value), c.want);
  }
}

class ForkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/forker_test.XXXXXX";
    // mkdtemp fills in the X characters in place, hence the writable array and the copy to dir_
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // An address list in the runner's own environment would otherwise make the Forker under test
    // look for inherited sockets.
    unsetenv(kForkAddrsEnv);
    sink_ = std::make_shared<testutil::MemorySink>();
    log_ = std::make_unique<logger::Logger>(sink_, false);
    ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  }
  void TearDown() override {
    ctx_->Cancel();
    unsetenv(kForkAddrsEnv);
    for (pid_t p : children_) {
      kill(p, SIGKILL);
    }
    // Removing the directory also ends successors started from Waiter(), whose loop runs while it
    // exists. SignalWorker relies on this, as it never adds its child to children_.
    std::system(("rm -rf " + dir_).c_str());
  }

  // A successor that runs until the test's directory is removed.
  std::vector<std::string> Waiter() {
    return {"/bin/sh", "-c", "while [ -d " + dir_ + " ]; do sleep 0.05; done"};
  }

  // The Forker gets raw pointers to fixture members, so it has to be a local of the test body and
  // die before the fixture. The default of 60 seconds keeps the watchdog out of tests that are not
  // about it.
  std::unique_ptr<Forker> MakeForker(std::vector<std::string> successor, int64_t timeout_s = 60) {
    Forker::Options opts;
    opts.args = std::move(successor);
    return Forker::NewForker(ctx_, timeout_s, &source_, dir_, log_.get(), &psm_, opts);
  }

  std::string dir_;
  std::shared_ptr<testutil::MemorySink> sink_;
  std::unique_ptr<logger::Logger> log_;
  zintrasync::ContextPtr ctx_;
  FakeSource source_;
  state::ProcessStateManager psm_{{"agent"}, [](const std::string&) {}};
  std::vector<pid_t> children_;
};

// Inherited descriptors 3, 4, ...: an empty position is skipped but keeps its number; bad
// descriptors are logged and ignored.
TEST_F(ForkerTest, TakesOverInheritedListeners) {
  auto tcp = Listener::Listen("127.0.0.1:0");
  auto uds = Listener::Listen(dir_ + "/ctl.sock");
  ASSERT_TRUE(tcp.ok() && uds.ok());
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);

  // Descriptors 3..6 as a predecessor would leave them, and 40 (position 37) not open at
  // all: far above what the listeners' own descriptors may take. Whatever the runner holds
  // there is put back afterwards.
  const std::vector<int> used = {3, 4, 5, 6, 40};
  std::vector<int> saved;
  // The copies go to 100 and above, clear of the numbers about to be overwritten. A number that
  // was not open saves as -1, which the restore loop skips.
  for (int fd : used) saved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
  // dup2 leaves close-on-exec off on the target, just as on a descriptor that came through exec.
  auto place = [](int src, int target) {
    ASSERT_EQ(dup2(src, target), target);
    close(src);
  };
  place(*(*tcp)->Dup(), 3);
  place(open("/dev/null", O_RDONLY), 4);  // an empty position: never looked at
  place(*(*uds)->Dup(), 5);
  place(pipefd[0], 6);  // not a socket
  close(40);
  close(pipefd[1]);
  std::string addrs = "127.0.0.1:6026,,var/run/ctl.sock,bad:1";
  // Positions 0 to 3 are already in the string. Positions 4 to 36 each add a bare comma, an empty
  // entry, and position 37 names descriptor 3 + 37 = 40, which was closed above.
  for (int pos = 4; pos <= 37; ++pos) addrs += pos == 37 ? ",missing:2" : ",";
  setenv(kForkAddrsEnv, addrs.c_str(), 1);

  auto f = MakeForker({"/bin/true"});
  std::unique_ptr<Listener> got_tcp = f->GetListener("127.0.0.1:6026");
  std::unique_ptr<Listener> got_uds = f->GetListener("var/run/ctl.sock");
  ASSERT_NE(got_tcp, nullptr);
  ASSERT_NE(got_uds, nullptr);
  EXPECT_EQ(got_tcp->kind(), ListenerKind::kTcp);
  EXPECT_EQ(got_tcp->port(), (*tcp)->port());
  EXPECT_EQ(got_uds->kind(), ListenerKind::kUnix);
  EXPECT_EQ(got_uds->address(), dir_ + "/ctl.sock");
  EXPECT_EQ(f->GetListener("127.0.0.1:6026"), nullptr) << "handed out once";
  EXPECT_EQ(f->GetListener("bad:1"), nullptr);
  EXPECT_EQ(f->GetListener("missing:2"), nullptr);
  EXPECT_TRUE(sink_->WaitForAll({"get listener from parent fail, ignore", "bad:1"}));
  EXPECT_TRUE(sink_->WaitForAll({"get file from parent fail, ignore", "missing:2"}));

  EXPECT_FALSE(got_uds->unlink_on_close()) << "the predecessor still serves the file";
  got_tcp.reset();
  got_uds.reset();
  f.reset();
  // Runs after the listeners and the Forker are gone, so none of them can close a number that has
  // been given back. The close clears leftovers such as /dev/null on 4.
  for (size_t i = 0; i < used.size(); ++i) {
    close(used[i]);
    if (saved[i] >= 0) {
      dup3(saved[i], used[i], O_CLOEXEC);
      close(saved[i]);
    }
  }
}

// The successor gets the sockets as 3, 4, ... with their addresses; a second restart is
// refused while it runs; its failure puts the predecessor back to RUNNING.
TEST_F(ForkerTest, ForkHandsOverAndRefusesSecondRestart) {
  auto tcp = Listener::Listen("127.0.0.1:0");
  auto uds = Listener::Listen(dir_ + "/ctl.sock");
  ASSERT_TRUE(tcp.ok() && uds.ok());
  // The entry without a listener must use up neither a position nor a descriptor: two addresses
  // are expected below, and the child holds just 3 and 4 beyond the standard ones.
  source_.map = {{"127.0.0.1:6026", tcp->get()}, {"var/ctl.sock", uds->get()}, {"", nullptr}};
  psm_.UpdateState(state::State::kRunning);

  const std::string marker = dir_ + "/go";
  // The shell only waits after its first line, so the descriptors the test reads from /proc
  // are the ones it was given (a pipeline inside the shell would add its own for a moment).
  auto f = MakeForker({"/bin/sh", "-c",
                       "echo \"addrs=$ZINTRA_FORK_ADDRS\"; while [ ! -e " + marker +
                           " ]; do sleep 0.05; done; exit 3"});
  absl::StatusOr<pid_t> child = f->Fork();
  ASSERT_TRUE(child.ok()) << child.status();
  children_.push_back(*child);
  EXPECT_EQ(psm_.GetState(), state::State::kRestarting);
  EXPECT_FALSE((*uds)->unlink_on_close()) << "the successor keeps the socket file";
  EXPECT_TRUE((*tcp)->unlink_on_close());

  // Asking twice shows that a refusal does not itself clear the pending state.
  for (int i = 0; i < 2; ++i) {
    absl::StatusOr<pid_t> again = f->Fork();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.status().message(), "process is already forked, don't send SIGHUP any more");
  }
  // echo writes to standard output, so this also shows that the child's stdout lands in
  // stderr.log.
  ASSERT_TRUE(Eventually([&] { return !ReadFile(dir_ + "/stderr.log").empty(); }));
  // Addresses in map order, the successor holding exactly 0-2 and the two sockets.
  EXPECT_EQ(ReadFile(dir_ + "/stderr.log"), "addrs=127.0.0.1:6026,var/ctl.sock\n");
  EXPECT_EQ(OpenDescriptors(*child), (std::vector<int>{0, 1, 2, 3, 4}));

  // Creating the marker ends the shell's loop, and it exits with status 3.
  std::ofstream(marker) << "";
  EXPECT_TRUE(sink_->WaitForAll({"child process exit with error", "exit status 3"}));
  EXPECT_TRUE(Eventually([&] { return !f->forked(); }));
  EXPECT_EQ(psm_.GetState(), state::State::kRunning);
  EXPECT_TRUE((*uds)->unlink_on_close()) << "sole owner of the socket file again";

  // Ready for the next restart.
  absl::StatusOr<pid_t> next = f->Fork();
  // The marker still exists, so this successor leaves its loop at once.
  ASSERT_TRUE(next.ok()) << next.status();
  children_.push_back(*next);
}

TEST_F(ForkerTest, FailedStartLeavesNothingPending) {
  auto uds = Listener::Listen(dir_ + "/ctl.sock");
  ASSERT_TRUE(uds.ok());
  source_.map = {{"ctl", uds->get()}};
  psm_.UpdateState(state::State::kRunning);
  auto f = MakeForker({dir_ + "/no-such-agent"});
  // The program does not exist, so the failure has to come back from Fork itself and the earlier
  // state must stand. Were unlink_on_close left false, closing the listener would leave its socket
  // file behind.
  EXPECT_FALSE(f->Fork().ok());
  EXPECT_FALSE(f->forked());
  EXPECT_EQ(psm_.GetState(), state::State::kRunning);
  EXPECT_TRUE((*uds)->unlink_on_close());
}

TEST_F(ForkerTest, WatchdogKillsSlowSuccessor) {
  psm_.UpdateState(state::State::kRunning);
  // With a timeout of 0 the watchdog is due at once, and sleeping 30 seconds outlasts the 10
  // second wait below, so the child can't pass the test by ending on its own.
  auto f = MakeForker({"/bin/sleep", "30"}, /*timeout_s=*/0);
  absl::StatusOr<pid_t> child = f->Fork();
  ASSERT_TRUE(child.ok());
  children_.push_back(*child);
  EXPECT_TRUE(sink_->WaitForAll({"child process start time too long, kill it"}));
  EXPECT_TRUE(sink_->WaitForAll({"child process exit with error", "signal: Killed"}));
  EXPECT_TRUE(Eventually([&] { return !f->forked(); }));
  EXPECT_EQ(psm_.GetState(), state::State::kRunning);
}

TEST_F(ForkerTest, SignalWorker) {
  psm_.UpdateState(state::State::kRunning);
  auto f = MakeForker(Waiter());
  absl::Status result;
  std::thread worker([&] { result = f->Run(); });

  ASSERT_TRUE(f->InjectSignal(SIGHUP));
  EXPECT_TRUE(sink_->WaitForAll({"receive SIGHUP, forking..."}));
  // The second SIGHUP is meaningful only once the first has produced a running child, so the test
  // waits for that before sending it.
  EXPECT_TRUE(Eventually([&] { return f->forked(); }));
  ASSERT_TRUE(f->InjectSignal(SIGHUP));
  EXPECT_TRUE(
      sink_->WaitForAll({"fork fail", "process is already forked, don't send SIGHUP any more"}));
  ASSERT_TRUE(f->InjectSignal(SIGUSR1));
  EXPECT_TRUE(sink_->WaitForAll({"receive uncare signal", "SIGUSR1"}));
  ASSERT_TRUE(f->InjectSignal(SIGTERM));
  // The worker thread writes result, so it may be read only after the join.
  worker.join();
  EXPECT_TRUE(utils::IsSignalExit(result)) << result;
  EXPECT_TRUE(sink_->WaitForAll({"receive SIGTERM, stopping..."}));
  EXPECT_EQ(psm_.GetState(), state::State::kStopping);
  EXPECT_EQ(sink_->Count("child process"), 0) << "the successor is left running";
}

TEST_F(ForkerTest, SignalWorkerEndsWithRunContext) {
  auto f = MakeForker({"/bin/true"});
  // Starting from an error means that an OK result can only have come from Run. The cancel may
  // land before or after Run begins, and both must end it.
  absl::Status result = absl::UnknownError("not run");
  std::thread worker([&] { result = f->Run(); });
  ctx_->Cancel();
  worker.join();
  EXPECT_TRUE(result.ok()) << result;
}

// SetUp cleared the address list, so this process is no successor. A signal sent here would hit
// whatever started the test runner.
TEST_F(ForkerTest, StopParentLeavesNonSuccessorAlone) {
  auto f = MakeForker({"/bin/true"});
  EXPECT_TRUE(f->StopParent().ok());
  EXPECT_EQ(sink_->Count("send SIGTERM to parent process"), 0);
}

using ForkerDeathTest = ForkerTest;

TEST_F(ForkerDeathTest, ForcedExitAfterTimeout) {
  // This style runs the statement in a freshly executed copy of the test binary, not in a bare
  // fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The main thread of the child pauses forever, so exit code 1 has to come from the timeout that
  // ExitWithTimeout started.
  EXPECT_EXIT(
      {
        std::system(("rm -rf " + dir_).c_str());  // this process never reaches TearDown
        auto stderr_log = std::make_unique<logger::Logger>(
            std::shared_ptr<logger::Sink>(new StderrSinkForTest()), false);
        Forker::Options opts;
        opts.args = {"/bin/true"};
        opts.exit_grace = absl::Milliseconds(10);
        auto f = Forker::NewForker(ctx_, 0, &source_, dir_, stderr_log.get(), &psm_, opts);
        f->ExitWithTimeout();
        for (;;) pause();
      },
      testing::ExitedWithCode(1), "stop timeout, force exit");
}

}  // namespace
}  // namespace zintra::forker
