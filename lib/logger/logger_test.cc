/*
 * Checks the exact bytes a Logger produces and the rules for the level all loggers share. Most
 * tests hand a Logger an in-memory sink and a clock stuck at kFixed, log through the public calls,
 * then compare the captured lines, so time stamps can be written out literally. The tests of Fatal
 * and GetLogger go through the real outputs instead: a child process's standard error and a file
 * in a temporary directory. The level and TZ belong to the whole process, so tests that change
 * them must put them back or later tests would see the change.
 */
#include "lib/logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/memory_log.h"

namespace zintra::logger {
namespace {

using ::testing::HasSubstr;
using testutil::MemorySink;
using testutil::NewMemoryLogger;

// Restores the process-wide level after each test.
class LoggerTest : public ::testing::Test {
 protected:
  // Set before the test as well as after it, so a test run on its own also starts from a known
  // level.
  void SetUp() override { ASSERT_TRUE(SetLevel("info").ok()); }
  void TearDown() override { ASSERT_TRUE(SetLevel("info").ok()); }
};

// 2021-03-04T05:06:07.089 in UTC.
const absl::Time kFixed = absl::FromUnixMillis(1614834367089);

// Each case passes a zone, so TZ plays no part. The western one is -12600 seconds: AppendTime
// takes the sign first, then splits 210 minutes into 03 and 30, giving "-0330" and a local time of
// 01:36.
TEST_F(LoggerTest, LineFormat) {
  const struct {
    const char* name;
    absl::TimeZone zone;
    std::string logger_name;
    const char* want_prefix;
  } cases[] = {
      {"utc", absl::UTCTimeZone(), "", R"({"level":"INFO","ts":"2021-03-04T05:06:07.089Z",)"},
      {"east", absl::FixedTimeZone(8 * 3600), "",
       R"({"level":"INFO","ts":"2021-03-04T13:06:07.089+0800",)"},
      {"west, named", absl::FixedTimeZone(-(3 * 3600 + 30 * 60)), "cron",
       R"({"level":"INFO","ts":"2021-03-04T01:36:07.089-0330","logger":"cron",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<MemorySink>();
    Logger log(
        sink, false, c.logger_name, [] { return kFixed; }, c.zone);
    // The fields cover the different encodings: "huge" is 2^64-1 and fits only the unsigned
    // branch, an OK status becomes an empty text, and the lone byte 0xff, which is not valid
    // UTF-8, becomes U+FFFD (ef bf bd). The quotes in the message force it through the JSON
    // encoder.
    log.Info("child \"exit\"", {{"pid", 42},
                                {"neg", -7},
                                {"huge", 18446744073709551615ULL},
                                {"error", absl::InternalError("boom")},
                                {"ok", absl::OkStatus()},
                                {"addr", "127.0.0.1:1"},
                                {"on", true},
                                {"ms", 1.5},
                                {"ids", std::vector<std::string>{"a", "b"}},
                                {"bad", std::string("\xff")}});
    log.Info("plain");
    ASSERT_EQ(sink->Lines().size(), 2u);
    // Compared as raw text rather than parsed, so the order of keys and the spelling of numbers
    // are checked too.
    EXPECT_EQ(
        sink->Lines()[0],
        std::string(c.want_prefix) +
            R"("msg":"child \"exit\"","pid":42,"neg":-7,"huge":18446744073709551615,"error":"boom","ok":"","addr":"127.0.0.1:1",)"
            R"("on":true,"ms":1.5,"ids":["a","b"],"bad":")"
            "\xef\xbf\xbd"
            R"("})"
            "\n");
    EXPECT_EQ(sink->Lines()[1], std::string(c.want_prefix) + R"("msg":"plain"})"
                                                             "\n");
  }
}

// Every key, message and value reads back as the text it was given, whichever way it is
// encoded: verbatim (printable ASCII), escaped, or with invalid UTF-8 replaced.
TEST_F(LoggerTest, TextsAndNumbersAreValidJson) {
  const std::string texts[] = {"",
                               "plain text: 127.0.0.1:80 /a/b?c=d",
                               "quote \" in",
                               "back\\slash",
                               "tab\tnew\nline\x01\x1f",
                               "del\x7f",
                               "caf\xc3\xa9",
                               "\xe2\x82\xac euro",
                               "{\"json\":1}"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto sink = std::make_shared<MemorySink>();
    Logger log(
        sink, false, "", [] { return kFixed; }, absl::UTCTimeZone());
    // The text serves as message, key and value at once. It must differ from the line's own keys
    // ("level", "ts", "msg"), or the object would hold that key twice.
    log.Info(t, {{t, t}});
    ASSERT_EQ(sink->Lines().size(), 1u);
    const nlohmann::json line = nlohmann::json::parse(sink->Lines()[0]);
    EXPECT_EQ(line["msg"], t);
    EXPECT_EQ(line[t], t);
  }
  const struct {
    logger::Field field;
    const char* want;
  } numbers[] = {
      {{"n", 0}, "0"},
      {{"n", -42}, "-42"},
      {{"n", INT64_MIN}, "-9223372036854775808"},
      {{"n", UINT64_MAX}, "18446744073709551615"},
      {{"n", 0.083}, "0.083"},
      {{"n", false}, "false"},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.want);
    auto sink = std::make_shared<MemorySink>();
    Logger log(
        sink, false, "", [] { return kFixed; }, absl::UTCTimeZone());
    log.Log(Level::kInfo, "x", std::vector<Field>{c.field});
    ASSERT_EQ(sink->Lines().size(), 1u);
    // The closing brace pins the end of the value: without it, the expected "0" would also match
    // 0.083.
    EXPECT_THAT(sink->Lines()[0], HasSubstr(absl::StrCat(R"("n":)", c.want, "}")));
  }
}

// Without a zone given, the time stamp is the process's local time in whatever form TZ takes:
// a zone name or a POSIX rule, the offset included.
TEST_F(LoggerTest, LocalTimeFollowsEveryFormOfTz) {
  const char* old = getenv("TZ");
  // Copied into a string because setenv below may invalidate the pointer getenv returned. An empty
  // optional means TZ was unset, which differs from set but empty.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // POSIX rules count the offset westwards, so "XYZ-5:30" lies east of UTC: 05:06 becomes 10:36
  // and the stamp says +0530. Angle brackets allow digits and signs in an abbreviation. The named
  // zone needs the system's time zone database.
  const struct {
    const char* tz;
    const char* want_ts;
  } cases[] = {
      {"UTC0", "2021-03-04T05:06:07.089Z"},
      {"XYZ-5:30", "2021-03-04T10:36:07.089+0530"},
      {"ABC+3:30", "2021-03-04T01:36:07.089-0330"},
      {"<+0545>-5:45", "2021-03-04T10:51:07.089+0545"},
      // Daylight saving time from the second Sunday of March: not yet on the 4th.
      {"EST5EDT,M3.2.0,M11.1.0", "2021-03-04T00:06:07.089-0500"},
      // Southern summer time, from October to the first Sunday of April: on in March.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2021-03-04T16:06:07.089+1100"},
      {"Asia/Shanghai", "2021-03-04T13:06:07.089+0800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // All cases log the same second on the same thread, so this also checks that AppendTime's
    // per-thread cache is keyed by TZ: keyed by the second alone, it would repeat the first case's
    // text.
    setenv("TZ", c.tz, 1);
    // localtime_r is not required to reread TZ, so the new value has to be loaded explicitly.
    tzset();
    auto sink = std::make_shared<MemorySink>();
    Logger log(sink, false, "", [] { return kFixed; });
    log.Info("x");
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_EQ(sink->Lines()[0],
              absl::StrCat(R"({"level":"INFO","ts":")", c.want_ts, R"(","msg":"x"})", "\n"));
  }
  if (saved.has_value()) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LoggerTest, DebugModeAddsTheCaller) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(
      sink, true, "", [] { return kFixed; }, absl::UTCTimeZone());
  // The constructor's debug flag only adds "caller"; it does not lower the shared level, so
  // without this call the Debug line would be dropped.
  ASSERT_TRUE(SetLevel("debug").ok());
  // The logging call must stay on the very next line, since SourceLocation::current() records the
  // line of the call.
  const int line = __LINE__ + 1;
  log.Debug("fetch", {{"path", "x"}});
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0], R"({"level":"DEBUG","ts":"2021-03-04T05:06:07.089Z",)"
                              R"("caller":"logger/logger_test.cc:)" +
                                  std::to_string(line) +
                                  R"(","msg":"fetch","path":"x"})"
                                  "\n");
}

// "fatal" is refused although lines can carry that level: SetLevel compares with four names only,
// case included.
TEST_F(LoggerTest, SetLevelAcceptsExactlyFourNames) {
  const struct {
    const char* set;
    bool ok;
    const char* want;  // GetLevel() afterwards, starting from "warn"
  } cases[] = {
      {"debug", true, "debug"}, {"info", true, "info"},   {"warn", true, "warn"},
      {"error", true, "error"}, {"Info", false, "warn"},  {"DEBUG", false, "warn"},
      {"", false, "warn"},      {"fatal", false, "warn"}, {"warning", false, "warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_TRUE(SetLevel("warn").ok());
    absl::Status s = SetLevel(c.set);
    EXPECT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.message(), std::string("unknown log level: ") + c.set);
    }
    // A refused name must leave the level as it was, hence the reset to "warn" before each case.
    EXPECT_EQ(GetLevel(), c.want);
  }
}

TEST_F(LoggerTest, SharedLevelFiltersEveryLogger) {
  auto [sink_a, a] = NewMemoryLogger();
  auto [sink_b, b] = NewMemoryLogger();
  // Set after both loggers exist, yet it applies to both. The threshold is inclusive: warn (2)
  // passes at warn, info (1) does not.
  ASSERT_TRUE(SetLevel("warn").ok());
  a->Info("dropped");
  b->Info("dropped");
  a->Warn("kept");
  b->Error("kept");
  EXPECT_EQ(sink_a->Lines().size(), 1u);
  EXPECT_EQ(sink_b->Lines().size(), 1u);
  EXPECT_FALSE(sink_a->Contains("dropped"));
  ASSERT_TRUE(SetLevel("debug").ok());
  a->Log(Level::kDebug, "runtime fields", std::vector<Field>{{"count", 3}});
  EXPECT_TRUE(sink_a->Contains(R"("count":3)"));
}

TEST_F(LoggerTest, FatalWritesAndExits) {
  // Fatal ends the process with _exit, so the statement runs in a child process and the pattern is
  // matched against what the child wrote to standard error.
  EXPECT_EXIT(
      {
        ASSERT_TRUE(SetLevel("error").ok());
        StderrLogger().Fatal("force exit", {{"pid", 7}});
      },
      ::testing::ExitedWithCode(1), R"("level":"FATAL".*"msg":"force exit","pid":7)");
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logger_test.XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer of tmpl.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(LoggerTest, GetLoggerLevelAndDebug) {
  // With debug on, the level argument is not even looked at: "error" is passed, yet the shared
  // level becomes debug.
  absl::StatusOr<std::shared_ptr<Logger>> log = GetLogger("", 0, 0, 0, true, "error");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(GetLevel(), "debug");
  EXPECT_TRUE((*log)->debug());

  ASSERT_TRUE(GetLogger("", 0, 0, 0, false, "warn").ok());
  EXPECT_EQ(GetLevel(), "warn");
  absl::StatusOr<std::shared_ptr<Logger>> bad = GetLogger("", 0, 0, 0, false, "verbose");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "unknown log level: verbose");
  EXPECT_EQ(GetLevel(), "warn");
}

TEST_F(LoggerTest, GetLoggerCreatesTheDirectory) {
  // Declared before the logger, so it is destroyed after it and the directory outlives the
  // logger's use of it.
  TempDir tmp;
  // Fixes the permission bits expected below; a stricter inherited umask such as 077 could strip
  // those of group and others.
  const mode_t old_umask = ::umask(022);
  std::string path = tmp.path() + "/var/log/agent.log";
  absl::StatusOr<std::shared_ptr<Logger>> log = GetLogger(path, 1, 3, 7, false, "info");
  ::umask(old_umask);
  ASSERT_TRUE(log.ok()) << log.status();
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() + "/var/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((tmp.path() + "/var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  (*log)->Info("init zintra-agent success, running now", {{"pid", 1}});
  // The file can be read while the logger is still alive: no DeferWrites scope is open, so the
  // BufferedSink passed the line on at once.
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_THAT(line, HasSubstr(R"("msg":"init zintra-agent success, running now","pid":1})"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A path under a regular file cannot get its directory.
  std::string blocked = path + "/sub/x.log";
  // Here stat fails with ENOTDIR rather than ENOENT, so GetLogger returns before it tries to
  // create a directory.
  EXPECT_FALSE(GetLogger(blocked, 1, 3, 7, false, "info").ok());
}

}  // namespace
}  // namespace zintra::logger
