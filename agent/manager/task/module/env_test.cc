#include "agent/manager/task/module/env.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/temp_dir.h"

namespace zintra::module {
namespace {

using ::testing::ElementsAreArray;

TEST(GetTaskEnvTest, Cases) {
  const std::vector<std::string> kStd = {"/bin", "/sbin", "/usr/bin", "/usr/sbin",
                                         "/usr/local/bin"};
  const struct {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> env;
    std::vector<std::string> path;
  } cases[] = {
      {"blank element dropped, standard dirs appended",
       {"HOME=/root", "PATH=/opt/bin: \t:/usr/bin", "LANG=C"},
       {"HOME=/root", "PATH=/opt/bin:/usr/bin:/bin:/sbin:/usr/sbin:/usr/local/bin", "LANG=C"},
       {"/opt/bin", "/usr/bin", "/bin", "/sbin", "/usr/sbin", "/usr/local/bin"}},
      {"agent markers removed",
       {"ZINTRA_DAEMON=1", "A=b=c", "ZINTRA_FORK_ADDRS=3,4", "ZINTRA_DAEMONX=keep"},
       {"A=b=c", "ZINTRA_DAEMONX=keep"},
       kStd},
      {"duplicates kept, elements trimmed",
       {"PATH= /x :/x:/bin"},
       {"PATH=/x:/x:/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin"},
       {"/x", "/x", "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin"}},
      {"no PATH: none added", {"X=1"}, {"X=1"}, kStd},
      {"empty PATH", {"PATH="}, {"PATH=/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin"}, kStd},
      {"name without value kept", {"NOVALUE", "PATHX=1"}, {"NOVALUE", "PATHX=1"}, kStd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv got = GetTaskEnv(c.in);
    EXPECT_THAT(got.env, ElementsAreArray(c.env));
    EXPECT_THAT(got.search_path, ElementsAreArray(c.path));
  }
}

TEST(ParseInt64Test, Cases) {
  const struct {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"+7", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"abc", false, 0},
      {"1.5", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    absl::StatusOr<int64_t> got = ParseInt64(c.in);
    EXPECT_EQ(got.ok(), c.ok) << got.status();
    if (c.ok && got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
    if (!c.ok && !got.ok()) {
      EXPECT_THAT(std::string(got.status().message()), ::testing::HasSubstr(c.in));
    }
  }
}

TEST(ShellQuoteTest, ShellSeesOneUnalteredWord) {
  const char* cases[] = {"", "plain", "a b", "it's", "$(touch x) `y` \"z\" \\ ;|&*?", "'"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    std::string cmd = "printf %s " + ShellQuote(c);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(out, c);
  }
}

TEST(FindProgramTest, FirstAbsoluteExecutableWins) {
  testutil::TempDir tmp;
  auto make = [&](const std::string& rel, mode_t mode) {
    std::string path = tmp.Join(rel);
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), mode);
  };
  mkdir(tmp.Join("a").c_str(), 0755);
  mkdir(tmp.Join("b").c_str(), 0755);
  mkdir(tmp.Join("c").c_str(), 0755);
  make("a/tool", 0644);                     // not executable
  mkdir(tmp.Join("b/tool").c_str(), 0755);  // a directory
  make("c/tool", 0755);
  absl::StatusOr<std::string> got =
      FindProgram("tool", {"relative", tmp.Join("a"), tmp.Join("b"), tmp.Join("c")});
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, tmp.Join("c/tool"));
  EXPECT_FALSE(FindProgram("tool", {tmp.Join("a")}).ok());
}

TEST(AccountTest, LookupCurrentAndByName) {
  absl::StatusOr<Account> self = CurrentAccount();
  ASSERT_TRUE(self.ok()) << self.status();
  absl::StatusOr<Account> again = LookupAccount(self->name);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->uid, self->uid);
  absl::StatusOr<Account> none = LookupAccount("no-such-user-zq");
  EXPECT_EQ(none.status().message(), "unknown user no-such-user-zq");
}

}  // namespace
}  // namespace zintra::module
