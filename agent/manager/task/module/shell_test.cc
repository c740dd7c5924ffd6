#include "agent/manager/task/module/shell.h"

#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "agent/manager/task/module/process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/eventually.h"
#include "test/util/memory_log.h"
#include "test/util/temp_dir.h"

namespace zintra::module {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using zintrasync::Context;

remote::TaskRequest Req(std::map<std::string, std::string> args) {
  remote::TaskRequest req;
  req.set_module("shell");
  for (auto& [k, v] : args) (*req.mutable_args())[k] = v;
  return req;
}

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    settings_.env =
        GetTaskEnv({"PATH=/usr/bin", "ZINTRA_DAEMON=1", "ZINTRA_FORK_ADDRS=3", "FOO=bar"});
    auto [sink, log] = testutil::NewMemoryLogger();
    sink_ = sink;
    log_ = log;
  }
  remote::TaskResult Run(std::map<std::string, std::string> args,
                         zintrasync::ContextPtr ctx = Context::Background()) {
    ShellModule shell(settings_, *log_);
    return shell.Run(ctx, Req(std::move(args)));
  }

  Settings settings_;
  std::shared_ptr<testutil::MemorySink> sink_;
  std::shared_ptr<logger::Logger> log_;
};

TEST_F(ShellTest, ArgumentCases) {
  absl::StatusOr<Account> self = CurrentAccount();
  ASSERT_TRUE(self.ok());
  const struct {
    const char* name;
    std::map<std::string, std::string> args;
    std::string err;  // empty: parses
    int64_t timeout = 0;
    std::string user = "";
    std::string dir = "";
  } cases[] = {
      {"no timeout", {{"cmd", "true"}}, "", 0, "", self->home},
      {"empty timeout", {{"cmd", "true"}, {"timeout", ""}}, "", 0, "", self->home},
      {"zero timeout", {{"cmd", "true"}, {"timeout", "0"}}, "", 0, "", self->home},
      {"timeout and dir",
       {{"cmd", "true"}, {"timeout", "30"}, {"dir", "/tmp"}},
       "",
       30,
       "",
       "/tmp"},
      {"own user cleared", {{"cmd", "true"}, {"user", self->name}}, "", 0, "", self->home},
      {"keys are case-sensitive",
       {{"cmd", "true"}, {"Timeout", "x"}, {"DIR", "/x"}},
       "",
       0,
       "",
       self->home},
      {"bad timeout",
       {{"cmd", "true"}, {"timeout", "abc"}},
       "parse timeout argument fail: parse \"abc\": invalid syntax"},
      {"timeout checked before cmd",
       {{"timeout", "1s"}},
       "parse timeout argument fail: parse \"1s\": invalid syntax"},
      {"no cmd", {{"user", self->name}}, "cmd argument required"},
      {"unknown user",
       {{"cmd", "true"}, {"user", "no-such-user-zq"}},
       "lookup user no-such-user-zq fail: unknown user no-such-user-zq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ShellArgs> got = ShellModule::ParseArgs(Req(c.args));
    if (!c.err.empty()) {
      EXPECT_EQ(got.status().message(), c.err);
      remote::TaskResult res = Run(c.args);
      EXPECT_EQ(res.rc(), 1);
      EXPECT_EQ(res.err(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->timeout, c.timeout);
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->dir, c.dir);
  }
}

TEST_F(ShellTest, ResultCases) {
  const struct {
    const char* cmd;
    int rc;
    std::string out;
    std::string err;
  } cases[] = {
      {"echo hi; echo oops >&2", 0, "hi\n", "oops\n"},
      {"echo x; exit 3", 3, "x\n", ""},
      {"exit 255", 255, "", ""},
      {"kill -9 $$", -1, "", ""},  // a signal without cancellation: no suffix
      {"echo \"$0|$ZINTRA_DAEMON|$ZINTRA_FORK_ADDRS|$FOO|$PATH\"", 0,
       "/bin/sh|||bar|/usr/bin:/bin:/sbin:/usr/sbin:/usr/local/bin\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    remote::TaskResult res = Run({{"cmd", c.cmd}});
    EXPECT_EQ(res.rc(), c.rc);
    EXPECT_EQ(res.out(), c.out);
    EXPECT_EQ(res.err(), c.err);
  }
}

TEST_F(ShellTest, WorkingDirectory) {
  testutil::TempDir dir;
  EXPECT_EQ(Run({{"cmd", "pwd"}, {"dir", dir.path()}}).out(), dir.path() + "\n");
  absl::StatusOr<Account> self = CurrentAccount();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(Run({{"cmd", "pwd"}}).out(), self->home + "\n");
  remote::TaskResult missing = Run({{"cmd", "pwd"}, {"dir", "/no/such/dir"}});
  EXPECT_EQ(missing.rc(), 1);
  EXPECT_THAT(missing.err(), HasSubstr("chdir /no/such/dir"));
}

TEST_F(ShellTest, TimeoutKillsTheGroup) {
  testutil::TempDir dir;
  const std::string pid_file = dir.Join("bg.pid");
  remote::TaskResult res =
      Run({{"cmd", absl::StrCat("echo started; sleep 1000 & echo $! > ", pid_file, "; wait")},
           {"timeout", "1"}});
  EXPECT_EQ(res.rc(), -1);
  EXPECT_EQ(res.out(), "started\n");
  EXPECT_EQ(res.err(), "(task is timeout)");
  EXPECT_TRUE(sink_->Contains("task is canced, start to kill process"));
  EXPECT_TRUE(sink_->Contains("context deadline exceeded"));
  std::string text;
  std::getline(std::ifstream(pid_file), text);
  EXPECT_TRUE(testutil::Eventually([&] {
    std::ifstream stat("/proc/" + text + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z") != std::string::npos;
  })) << "background sleep "
      << text << " survived";
}

TEST_F(ShellTest, CancelEndsWithCanceledSuffix) {
  testutil::TempDir dir;
  const std::string mark = dir.Join("started");
  zintrasync::ContextPtr ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    testutil::Eventually([&] { return std::ifstream(mark).good(); });
    ctx->Cancel();
  });
  remote::TaskResult res =
      Run({{"cmd", absl::StrCat("echo err >&2; touch ", mark, "; sleep 1000")}}, ctx);
  canceller.join();
  EXPECT_EQ(res.rc(), -1);
  EXPECT_EQ(res.err(), "err\n(task is canceled)");
  EXPECT_TRUE(sink_->Contains("context canceled"));
}

TEST_F(ShellTest, OtherUserWithoutSu) {
  absl::StatusOr<Account> self = CurrentAccount();
  ASSERT_TRUE(self.ok());
  std::string other;
  for (const char* name : {"root", "nobody", "daemon", "bin"}) {
    if (name != self->name && LookupAccount(name).ok()) {
      other = name;
      break;
    }
  }
  if (other.empty()) GTEST_SKIP() << "no second account";
  testutil::TempDir empty;
  settings_.env.search_path = {empty.path()};
  remote::TaskResult res = Run({{"cmd", "true"}, {"user", other}});
  EXPECT_EQ(res.rc(), 1);
  EXPECT_EQ(res.err(), "executable file su not found in search path");
}

TEST_F(ShellTest, OutputCapFromSettings) {
  settings_.max_output_size = 4096;
  remote::TaskResult res = Run({{"cmd", "yes | head -c 50000000; echo done >&2"}});
  EXPECT_EQ(res.rc(), 0);
  std::string kept;
  while (kept.size() < 4096) kept += "y\n";
  EXPECT_EQ(res.out(), kept + DroppedMarker(50000000 - 4096, 4096));
  EXPECT_EQ(res.err(), "done\n");
}

}  // namespace
}  // namespace zintra::module
