#include "agent/manager/task/module/process.h"

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/eventually.h"
#include "test/util/temp_dir.h"

namespace zintra::module {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using zintrasync::Context;

ProcessSpec Sh(const std::string& cmd) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", cmd};
  spec.env = {"PATH=/bin:/usr/bin", "ZT_VAR=hello"};
  return spec;
}

int CountEntries(const char* dir) {
  int n = 0;
  DIR* d = opendir(dir);
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Gone, or a zombie waiting for a reaper that is not ours.
bool ProcessGone(pid_t pid) {
  std::ifstream stat(absl::StrCat("/proc/", pid, "/stat"));
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

TEST(RunProcessTest, CapturesBothStreamsAndExitCode) {
  absl::StatusOr<ProcessOutcome> got =
      RunProcess(Context::Background(), Sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->end, ProcessOutcome::End::kExited);
  EXPECT_EQ(got->code, 3);
  EXPECT_EQ(got->out, "out\n");
  EXPECT_EQ(got->err, "err\n");
  EXPECT_FALSE(got->killed);
}

TEST(RunProcessTest, EnvironmentDirectoryGroupAndStdin) {
  testutil::TempDir dir;
  ProcessSpec spec =
      Sh("echo \"$ZT_VAR\"; pwd; env | wc -l; cut -d' ' -f5 /proc/$$/stat; echo $$; "
         "cat; echo stdin-done; ls /proc/self/fd | wc -l");
  spec.dir = dir.path();
  absl::StatusOr<ProcessOutcome> got = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(got.ok()) << got.status();
  std::vector<std::string> lines = absl::StrSplit(got->out, '\n');
  ASSERT_GE(lines.size(), 8u) << got->out;
  EXPECT_EQ(lines[0], "hello");
  EXPECT_EQ(lines[1], dir.path());
  // sh adds PWD (and may add a few more of its own), nothing of the test binary's environment.
  int vars = 0;
  ASSERT_TRUE(absl::SimpleAtoi(lines[2], &vars));
  EXPECT_LE(vars, 5);
  EXPECT_EQ(lines[3], lines[4]) << "own process group";
  EXPECT_EQ(lines[5], "stdin-done") << "stdin is the null device";
  // ls sees 0, 1, 2 and its own directory descriptor: nothing of ours leaked in.
  EXPECT_EQ(lines[6], "4");
}

TEST(RunProcessTest, StartErrors) {
  ProcessSpec missing = Sh("true");
  missing.program = "/no/such/program";
  absl::StatusOr<ProcessOutcome> got = RunProcess(Context::Background(), missing);
  EXPECT_THAT(got.status().message(), HasSubstr("start /no/such/program fail"));

  ProcessSpec bad_dir = Sh("true");
  bad_dir.dir = "/no/such/dir";
  got = RunProcess(Context::Background(), bad_dir);
  EXPECT_THAT(got.status().message(), HasSubstr("chdir /no/such/dir"));

  zintrasync::ContextPtr ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  got = RunProcess(ended, Sh("true"));
  EXPECT_TRUE(zintrasync::IsContextError(got.status()));
}

TEST(RunProcessTest, WaitsForBackgroundChildHoldingOutput) {
  // The shell exits at once; its child keeps stdout open and writes after the exit.
  absl::StatusOr<ProcessOutcome> got =
      RunProcess(Context::Background(), Sh("(sleep 0.3; echo late) & echo early"));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->out, "early\nlate\n");
  EXPECT_EQ(got->code, 0);
}

TEST(RunProcessTest, CancelKillsTheWholeGroup) {
  zintrasync::ContextPtr ctx = Context::WithCancel(Context::Background());
  testutil::TempDir dir;
  const std::string pid_file = dir.Join("bg.pid");
  ProcessSpec spec = Sh(absl::StrCat("sleep 1000 & echo $! > ", pid_file, "; wait"));
  pid_t killed_pid = 0;
  spec.on_kill = [&](pid_t pid, const absl::Status& why) {
    killed_pid = pid;
    EXPECT_TRUE(absl::IsCancelled(why));
  };
  const int threads_before = CountEntries("/proc/self/task");
  const int fds_before = CountEntries("/proc/self/fd");
  std::thread canceller([&] {
    testutil::Eventually([&] { return std::ifstream(pid_file).peek() != EOF; });
    ctx->Cancel();
  });
  absl::StatusOr<ProcessOutcome> got = RunProcess(ctx, spec);
  canceller.join();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_TRUE(got->killed);
  EXPECT_EQ(got->end, ProcessOutcome::End::kSignaled);
  EXPECT_EQ(got->code, SIGKILL);
  EXPECT_GT(killed_pid, 1);

  pid_t bg = 0;
  std::string text;
  std::getline(std::ifstream(pid_file), text);
  ASSERT_TRUE(absl::SimpleAtoi(text, &bg)) << text;
  EXPECT_TRUE(testutil::Eventually([&] { return ProcessGone(bg); })) << "background sleep";
  EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
}

TEST(RunProcessTest, DeadlineKillsACommandThatClosedItsOutput) {
  // Nothing left to read: only the process watch and the deadline can end the wait.
  absl::StatusOr<ProcessOutcome> got =
      RunProcess(Context::WithTimeout(Context::Background(), absl::Milliseconds(200)),
                 Sh("exec >&- 2>&-; sleep 1000"));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_TRUE(got->killed);
  EXPECT_EQ(got->end, ProcessOutcome::End::kSignaled);
}

TEST(RunProcessTest, ChildOutsideTheGroupCannotHoldTheCallAfterKill) {
  testutil::TempDir dir;
  const std::string pid_file = dir.Join("escaped.pid");
  ProcessSpec spec = Sh(absl::StrCat("setsid sleep 1000 & echo $! > ", pid_file, "; wait"));
  spec.kill_grace = absl::Milliseconds(100);
  const absl::Time start = absl::Now();
  absl::StatusOr<ProcessOutcome> got =
      RunProcess(Context::WithTimeout(Context::Background(), absl::Milliseconds(300)), spec);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_TRUE(got->killed);
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  // The escaped sleep left the group, so the kill missed it; end it by its id.
  std::string text;
  std::getline(std::ifstream(pid_file), text);
  pid_t escaped = 0;
  ASSERT_TRUE(absl::SimpleAtoi(text, &escaped)) << text;
  EXPECT_FALSE(ProcessGone(escaped));
  kill(escaped, SIGKILL);
}

TEST(RunProcessTest, OutputCapKeepsReadingAndMarksTheDrop) {
  std::string yes_kept;
  for (int i = 0; i < 500; ++i) yes_kept += "y\n";
  const struct {
    const char* name;
    const char* cmd;
    size_t cap;
    std::string out;
    std::string err;
  } cases[] = {
      {"under the cap", "printf abc", 10, "abc", ""},
      {"exactly the cap", "printf 0123456789", 10, "0123456789", ""},
      {"over the cap", "printf 0123456789xyz", 10, "0123456789\n" + DroppedMarker(3, 10), ""},
      {"lines over the cap", "printf 'aaaa\\nbbbb\\ncccc\\n'", 10,
       "aaaa\nbbbb\n" + DroppedMarker(5, 10), ""},
      {"each stream on its own", "printf 0123456789xyz >&2; printf ok", 10, "ok",
       "0123456789\n" + DroppedMarker(3, 10)},
      {"no cap", "printf 0123456789xyz", 0, "0123456789xyz", ""},
      {"large output drained", "yes | head -c 20000000", 1000,
       yes_kept + DroppedMarker(20000000 - 1000, 1000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = Sh(c.cmd);
    spec.max_output = c.cap;
    absl::StatusOr<ProcessOutcome> got = RunProcess(Context::Background(), spec);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->code, 0);
    EXPECT_EQ(got->out, c.out);
    EXPECT_EQ(got->err, c.err);
  }
}

}  // namespace
}  // namespace zintra::module
