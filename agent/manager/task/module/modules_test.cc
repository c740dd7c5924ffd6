#include "agent/manager/task/module/modules.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"
#include "test/util/temp_dir.h"

namespace zintra::module {
namespace {

using ::testing::HasSubstr;
using zintrasync::Context;

// Copies a local file (the "address" is a plain path) and applies the octal mode.
class FakeCopier : public FileCopier {
 public:
  absl::Status Copy(const zintrasync::ContextPtr& ctx, const CopyRequest& req) override {
    {
      absl::MutexLock lock(&mu_);
      calls_.push_back(req);
      had_deadline_ = ctx->Deadline().has_value();
    }
    if (!error_.ok()) return error_;
    std::error_code ec;
    std::filesystem::copy_file(req.src, req.dst, ec);
    if (ec) return absl::InternalError(absl::StrCat("copy fail: ", ec.message()));
    if (!req.mode.empty()) chmod(req.dst.c_str(), std::stoi(req.mode, nullptr, 8));
    return absl::OkStatus();
  }
  std::vector<CopyRequest> calls() {
    absl::MutexLock lock(&mu_);
    return calls_;
  }
  bool had_deadline() {
    absl::MutexLock lock(&mu_);
    return had_deadline_;
  }
  absl::Status error_;

 private:
  absl::Mutex mu_;
  std::vector<CopyRequest> calls_ ABSL_GUARDED_BY(mu_);
  bool had_deadline_ ABSL_GUARDED_BY(mu_) = false;
};

remote::TaskRequest Req(const std::string& module, std::map<std::string, std::string> args) {
  remote::TaskRequest req;
  req.set_module(module);
  for (auto& [k, v] : args) (*req.mutable_args())[k] = v;
  return req;
}

class ModulesTest : public ::testing::Test {
 protected:
  ModulesTest() {
    settings_.env = GetTaskEnv();
    settings_.tmp_dir = tmp_.path();
    settings_.shutdown_command = dir_.Join("fake_shutdown");
    std::ofstream(settings_.shutdown_command) << absl::StrCat(
        "#!/bin/sh\n"
        "echo \"$@\" >> ",
        dir_.Join("shutdown.log"), "\n",
        "if [ \"$1\" = -c ]; then\n"
        "  if [ -f ",
        dir_.Join("cancel_fail"),
        " ]; then echo nope >&2; exit 1; fi\n"
        "  exit 0\n"
        "fi\n"
        "if [ -f ",
        dir_.Join("fail"),
        " ]; then echo boom >&2; exit 7; fi\n"
        "i=0\n"
        "while [ ! -f ",
        dir_.Join("release"),
        " ] && [ $i -lt 400 ]; do\n"
        "  sleep 0.05; i=$((i+1))\n"
        "done\n");
    chmod(settings_.shutdown_command.c_str(), 0755);
  }
  Modules& modules() {
    if (!modules_) modules_ = std::make_unique<Modules>(settings_, copier_, *log_, clock_);
    return *modules_;
  }
  remote::TaskResult Run(const std::string& module, std::map<std::string, std::string> args,
                         zintrasync::ContextPtr ctx = Context::Background()) {
    absl::StatusOr<remote::TaskResult> res = modules().RunModule(ctx, Req(module, args));
    EXPECT_TRUE(res.ok()) << res.status();
    return res.ok() ? *res : remote::TaskResult();
  }
  void Touch(const std::string& name) { std::ofstream(dir_.Join(name)) << ""; }
  std::string ShutdownLog() {
    std::ifstream in(dir_.Join("shutdown.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool TmpEmpty() { return std::filesystem::is_empty(tmp_.path()); }

  testutil::TempDir dir_;
  testutil::TempDir tmp_;
  Settings settings_;
  FakeCopier copier_;
  testutil::FakeClock clock_;
  std::shared_ptr<logger::Logger> log_ = testutil::NewMemoryLogger().second;
  std::unique_ptr<Modules> modules_;  // last: destroyed (joining workers) first
};

TEST_F(ModulesTest, RegistryMatchesNamesExactly) {
  for (const char* name : {"Shell", "", "CancelTask", "pingx"}) {
    SCOPED_TRACE(name);
    absl::StatusOr<remote::TaskResult> res =
        modules().RunModule(Context::Background(), Req(name, {}));
    EXPECT_EQ(res.status().message(), absl::StrCat("module ", name, " not found"));
  }
  EXPECT_EQ(Run("shell", {{"cmd", "echo x"}}).out(), "x\n");
  remote::TaskResult ping = Run("ping", {{"cmd", "exit 1"}, {"x", "y"}});
  EXPECT_EQ(ping.rc(), 0);
  EXPECT_EQ(ping.out(), "ping ok");
  EXPECT_EQ(ping.err(), "");
}

TEST_F(ModulesTest, CopyCases) {
  const struct {
    const char* name;
    std::map<std::string, std::string> args;
    int rc;
    std::string out;
    std::string err;
  } cases[] = {
      {"only src", {{"src", "zintra://s/a.1.x"}}, 1, "", "src and dst required"},
      {"only dst", {{"dst", "/tmp/x"}}, 1, "", "src and dst required"},
      {"bad timeout",
       {{"src", "a"}, {"dst", "b"}, {"timeout", "x"}},
       1,
       "",
       "parse timeout argument fail: parse \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote::TaskResult res = Run("copy", c.args);
    EXPECT_EQ(res.rc(), c.rc);
    EXPECT_EQ(res.out(), c.out);
    EXPECT_EQ(res.err(), c.err);
  }
  EXPECT_TRUE(copier_.calls().empty());

  const std::string src = dir_.Join("src.txt");
  std::ofstream(src) << "content";
  remote::TaskResult ok = Run("copy", {{"src", src},
                                       {"dst", dir_.Join("dst.txt")},
                                       {"user", "u"},
                                       {"group", "g"},
                                       {"mode", "640"},
                                       {"timeout", "30"}});
  EXPECT_EQ(ok.rc(), 0);
  EXPECT_EQ(ok.out(), "copy file success");
  ASSERT_EQ(copier_.calls().size(), 1u);
  const CopyRequest got = copier_.calls()[0];
  EXPECT_EQ(got.src, src);
  EXPECT_EQ(got.dst, dir_.Join("dst.txt"));
  EXPECT_EQ(got.user, "u");
  EXPECT_EQ(got.group, "g");
  EXPECT_EQ(got.mode, "640");
  EXPECT_TRUE(copier_.had_deadline());

  copier_.error_ = absl::NotFoundError("file not found in store");
  remote::TaskResult fail = Run("copy", {{"src", src}, {"dst", dir_.Join("d2")}});
  EXPECT_EQ(fail.rc(), 1);
  EXPECT_EQ(fail.err(), "file not found in store");
  EXPECT_FALSE(copier_.had_deadline());
}

TEST_F(ModulesTest, ScriptArgumentCases) {
  const struct {
    const char* name;
    std::map<std::string, std::string> args;
    std::string err;
  } cases[] = {
      {"no path", {{"args", "x"}}, "path argument required"},
      {"bad timeout",
       {{"path", "p"}, {"timeout", "1.5"}},
       "parse timeout argument fail: parse \"1.5\": invalid syntax"},
      {"relative dir", {{"path", "zintra://s/run.sh.1.x"}, {"dir", "tmp"}}, "dir must be absolute"},
      {"path naming a parent", {{"path", "zintra://s/.."}}, "invalid script path zintra://s/.."},
      {"path ending in a slash", {{"path", "zintra://s/"}}, "invalid script path zintra://s/"},
      {"unknown user",
       {{"path", "p"}, {"user", "no-such-user-zq"}},
       "unknown user no-such-user-zq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote::TaskResult res = Run("script", c.args);
    EXPECT_EQ(res.rc(), 1);
    EXPECT_EQ(res.err(), c.err);
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(ModulesTest, ScriptRunsInItsPrivateDirectory) {
  const std::string src = dir_.Join("it's a script.sh");
  std::ofstream(src) << "#!/bin/sh\npwd\nls -l \"$0\" | cut -c1-10\necho \"$# $1|$2\"\nexit 4\n";
  remote::TaskResult res = Run("script", {{"path", src}, {"args", "'a b' c"}});
  EXPECT_EQ(res.rc(), 4) << res.err();
  std::vector<std::string> lines = absl::StrSplit(res.out(), '\n');
  ASSERT_GE(lines.size(), 3u) << res.out();
  EXPECT_EQ(std::filesystem::path(lines[0]).parent_path(), tmp_.path());
  EXPECT_THAT(std::filesystem::path(lines[0]).filename().string(), ::testing::StartsWith("zintra"));
  EXPECT_EQ(lines[1], "-r-xr-x---");
  EXPECT_EQ(lines[2], "2 a b|c");
  EXPECT_FALSE(std::filesystem::exists(lines[0]));
  EXPECT_TRUE(TmpEmpty());

  ASSERT_EQ(copier_.calls().size(), 1u);
  EXPECT_EQ(copier_.calls()[0].mode, "550");
  EXPECT_EQ(copier_.calls()[0].dst, lines[0] + "/it's a script.sh");
  EXPECT_FALSE(copier_.had_deadline());

  testutil::TempDir work;
  res = Run("script", {{"path", src}, {"dir", work.path()}, {"timeout", "30"}});
  EXPECT_EQ(res.out().substr(0, res.out().find('\n')), work.path());
  EXPECT_TRUE(copier_.had_deadline());

  copier_.error_ = absl::InternalError("md5 mismatch");
  res = Run("script", {{"path", src}});
  EXPECT_EQ(res.rc(), 1);
  EXPECT_EQ(res.err(), "md5 mismatch");
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(ModulesTest, ScriptAsOwnUserChownsTheDirectory) {
  absl::StatusOr<Account> self = CurrentAccount();
  ASSERT_TRUE(self.ok());
  const std::string src = dir_.Join("s.sh");
  std::ofstream(src) << "stat -c %u .\n";
  remote::TaskResult res = Run("script", {{"path", src}, {"user", self->name}});
  EXPECT_EQ(res.rc(), 0) << res.err();
  EXPECT_EQ(res.out(), absl::StrCat(self->uid, "\n"));
  ASSERT_EQ(copier_.calls().size(), 1u);
  EXPECT_EQ(copier_.calls()[0].user, self->name);
  EXPECT_EQ(copier_.calls()[0].group, self->name);
}

TEST_F(ModulesTest, ShutdownArgumentCases) {
  const struct {
    const char* name;
    std::map<std::string, std::string> args;
    std::string err;
  } cases[] = {
      {"zero time",
       {{"time", "0"}, {"action", "reboot"}},
       "wait time must greater than 0, cur is 0"},
      {"negative time", {{"time", "-3"}}, "wait time must greater than 0, cur is -3"},
      {"bad time", {{"time", "soon"}, {"action", "reboot"}}, "parse \"soon\": invalid syntax"},
      {"huge time",
       {{"time", "9223372036854775807"}, {"action", "reboot"}},
       "wait time too large, cur is 9223372036854775807"},
      {"no action", {{"time", "1"}}, "action argument required"},
      {"no action, default time", {}, "action argument required"},
      {"other action", {{"action", "halt"}}, "invalid shutdown action: halt"},
      {"action is case-sensitive", {{"action", "Reboot"}}, "invalid shutdown action: Reboot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote::TaskResult res = Run("shutdown", c.args);
    EXPECT_EQ(res.rc(), 1);
    EXPECT_EQ(res.err(), c.err);
  }
  EXPECT_EQ(ShutdownLog(), "");
}

class ShutdownTest : public ModulesTest {
 protected:
  void SetUp() override {
    absl::StatusOr<Account> self = CurrentAccount();
    if (!self.ok() || self->name != "root") GTEST_SKIP() << "the command runs as root";
  }
  std::future<remote::TaskResult> Start(std::map<std::string, std::string> args,
                                        zintrasync::ContextPtr ctx = Context::Background()) {
    modules();
    return std::async(std::launch::async, [this, args, ctx] { return Run("shutdown", args, ctx); });
  }
  static bool Ready(std::future<remote::TaskResult>& f, absl::Duration d = absl::ZeroDuration()) {
    return f.wait_for(absl::ToChronoMilliseconds(d)) == std::future_status::ready;
  }
};

TEST_F(ShutdownTest, AnswersWhenTheReturnTimerFires) {
  settings_.shutdown_return_time = absl::Seconds(5);
  std::future<remote::TaskResult> res =
      Start({{"action", "reboot"}, {"time", "1"}, {"message", "going down; it's planned"}});
  ASSERT_TRUE(testutil::Eventually([&] { return !ShutdownLog().empty(); }));
  EXPECT_EQ(ShutdownLog(), "-r 1 going down; it's planned\n");
  ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10)));
  clock_.Advance(absl::Seconds(54));
  EXPECT_FALSE(Ready(res));
  clock_.Advance(absl::Seconds(1));
  ASSERT_TRUE(Ready(res, absl::Seconds(10)));
  EXPECT_EQ(res.get().rc(), 0);
  Touch("release");
}

TEST_F(ShutdownTest, PoweroffWhoseCommandSucceedsWaitsForTheTimer) {
  Touch("release");
  settings_.shutdown_return_time = absl::Seconds(90);  // timer falls back to return_delay
  settings_.return_delay = absl::Seconds(2);
  std::future<remote::TaskResult> res = Start({{"action", "poweroff"}});
  ASSERT_TRUE(testutil::Eventually([&] { return !ShutdownLog().empty(); }));
  EXPECT_EQ(ShutdownLog(), "1\n");
  ASSERT_TRUE(clock_.WaitForWaiters(1, absl::Seconds(10)));
  clock_.Advance(absl::Seconds(2));
  ASSERT_TRUE(Ready(res, absl::Seconds(10)));
  EXPECT_EQ(res.get().rc(), 0);
}

TEST_F(ShutdownTest, FailingCommandAnswersAtOnce) {
  Touch("fail");
  std::future<remote::TaskResult> res = Start({{"action", "reboot"}});
  ASSERT_TRUE(Ready(res, absl::Seconds(10)));
  remote::TaskResult got = res.get();
  EXPECT_EQ(got.rc(), 7);
  EXPECT_EQ(got.err(), "boom\n");
}

TEST_F(ShutdownTest, CancelRunsTheCancelCommand) {
  for (bool cancel_fails : {false, true}) {
    SCOPED_TRACE(cancel_fails);
    std::filesystem::remove(dir_.Join("shutdown.log"));
    if (cancel_fails) Touch("cancel_fail");
    zintrasync::ContextPtr ctx = Context::WithCancel(Context::Background());
    std::future<remote::TaskResult> res = Start({{"action", "reboot"}}, ctx);
    ASSERT_TRUE(testutil::Eventually([&] { return !ShutdownLog().empty(); }));
    ctx->Cancel();
    ASSERT_TRUE(Ready(res, absl::Seconds(10)));
    remote::TaskResult got = res.get();
    EXPECT_EQ(got.rc(), 1);
    EXPECT_EQ(got.err(), cancel_fails ? "shutdown recv cancel command but cancel fail nope\n"
                                      : "shutdown is canceled");
    EXPECT_EQ(ShutdownLog(), "-r 1\n-c\n");
  }
  Touch("release");  // the first commands keep running until released; the registry joins them
}

}  // namespace
}  // namespace zintra::module
