#include "agent/manager/cron/crontab/crontab.h"

#include <map>
#include <string>
#include <vector>

#include "agent/manager/cron/crontab/fake_runner.h"
#include "agent/manager/cron/crontab/job.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"

namespace zintra::crontab {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testutil::Eventually;

// The log entries with message `msg`.
std::vector<nlohmann::json> Logged(const testutil::MemorySink& sink, std::string_view msg) {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& e : sink.Entries()) {
    if (e["msg"] == msg) out.push_back(std::move(e));
  }
  return out;
}

CronJob Job(std::string name, std::string time, std::string module,
            std::optional<std::map<std::string, std::string>> args = std::nullopt) {
  return CronJob{std::move(name), std::move(time), std::move(module), std::move(args)};
}

TEST(CronJobTest, ParseAndWrite) {
  const struct {
    std::string json;
    std::string want;  // ToJson() of the result, or the error
  } cases[] = {
      {R"({"name":"backup","time":"30 2 * * *","module":"shell","args":{"cmd":"tar c /etc"}})",
       R"({"args":{"cmd":"tar c /etc"},"module":"shell","name":"backup","time":"30 2 * * *"})"},
      {R"({"name":"a","time":"@hourly","module":"ping","extra":[1,2]})",
       R"({"args":null,"module":"ping","name":"a","time":"@hourly"})"},
      {R"({"name":"a","args":null})", R"({"args":null,"module":"","name":"a","time":""})"},
      {R"({"args":{}})", R"({"args":{},"module":"","name":"","time":""})"},
      {"not json", "not valid JSON"},
      {R"({"name":"a")", "not valid JSON"},
      {"[]", "not a JSON object"},
      {"null", "not a JSON object"},
      {R"({"name":5})", "member \"name\" is not a text"},
      {R"({"time":["* * * * *"]})", "member \"time\" is not a text"},
      {R"({"args":"cmd"})", "member \"args\" is not an object"},
      {R"({"args":{"timeout":30}})", "argument \"timeout\" is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    absl::StatusOr<CronJob> job = ParseCronJob(c.json);
    EXPECT_EQ(job.ok() ? job->ToJson().dump() : std::string(job.status().message()), c.want);
  }
}

TEST(CronJobTest, Equal) {
  const CronJob base = Job("a", "@hourly", "shell", {{{"cmd", "true"}}});
  EXPECT_TRUE(base.Equal(base));
  const CronJob different[] = {
      Job("b", "@hourly", "shell", {{{"cmd", "true"}}}),
      Job("a", "@daily", "shell", {{{"cmd", "true"}}}),
      Job("a", "@hourly", "script", {{{"cmd", "true"}}}),
      Job("a", "@hourly", "shell", {{{"cmd", "false"}}}),
      Job("a", "@hourly", "shell", {{{"cmd", "true"}, {"timeout", "5"}}}),
      Job("a", "@hourly", "shell"),
  };
  for (const CronJob& d : different) {
    SCOPED_TRACE(d.ToJson().dump());
    EXPECT_FALSE(base.Equal(d));
    EXPECT_FALSE(d.Equal(base));
  }
  EXPECT_FALSE(Job("a", "@hourly", "shell").Equal(Job("a", "@hourly", "shell", {{}})));
}

TEST(CronJobTest, RunLogsOutcome) {
  FakeRunner runner;
  auto [sink, log] = testutil::NewMemoryLogger();
  Job("j1", "@hourly", "ok", {{{"cmd", "echo hi"}}}).Run(runner, *log);
  Job("j2", "@hourly", "fail").Run(runner, *log);
  Job("j3", "@hourly", "nosuch").Run(runner, *log);

  std::vector<remote::TaskRequest> calls = runner.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].module(), "ok");
  EXPECT_THAT(calls[0].args(), ElementsAre(Pair("cmd", "echo hi")));
  EXPECT_TRUE(calls[0].tid().empty());
  EXPECT_TRUE(calls[0].ids().empty());
  EXPECT_FALSE(runner.SawCancellableContext());

  std::vector<nlohmann::json> ok = Logged(*sink, "run cron success");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["name"], "j1");
  EXPECT_EQ(ok[0]["level"], "INFO");
  EXPECT_FALSE(sink->Contains("hello"));  // the output is not logged
  std::vector<nlohmann::json> fail = Logged(*sink, "run cron fail");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(fail[0]["name"], "j2");
  EXPECT_EQ(fail[0]["rc"], 3);
  EXPECT_EQ(fail[0]["err"], "exit status 3");
  EXPECT_EQ(fail[0]["level"], "ERROR");
  std::vector<nlohmann::json> err = Logged(*sink, "run cron error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["name"], "j3");
  EXPECT_EQ(err[0]["error"], "module nosuch not found");
}

TEST(CronLogTest, LevelsFollowDebug) {
  ASSERT_TRUE(logger::SetLevel("debug").ok());
  auto [sink, log] = testutil::NewMemoryLogger();
  CronLog quiet(*log, /*debug=*/false);
  quiet.Info("skip entry 1");
  quiet.Error("entry 1: run failed: boom");
  CronLog loud(*log, /*debug=*/true);
  loud.Info("run entry 2");
  loud.Error("entry 2: run failed: boom");
  ASSERT_TRUE(logger::SetLevel("info").ok());

  std::vector<std::string> got;
  for (const nlohmann::json& e : sink->Entries()) {
    got.push_back(e["level"].get<std::string>() + " " + e["msg"].get<std::string>());
  }
  EXPECT_THAT(got, ElementsAre("ERROR entry 1: run failed: boom", "DEBUG run entry 2",
                               "DEBUG entry 2: run failed: boom"));
}

class CrontabTest : public ::testing::Test {
 protected:
  FakeRunner runner_;
  testutil::FakeClock clock_;
  std::shared_ptr<testutil::MemorySink> sink_ = std::make_shared<testutil::MemorySink>();
  logger::Logger log_{sink_, false};
  Crontab tab_{runner_, clock_, log_, false, absl::UTCTimeZone()};
};

TEST_F(CrontabTest, RefreshAddsUpdatesAndRemoves) {
  tab_.Start();
  const CronJob a = Job("a", "@every 10s", "ok");
  const CronJob b = Job("b", "30 2 * * *", "ok", {{{"cmd", "backup"}}});
  const CronJob bad = Job("bad", "0 0 * * * *", "ok");
  tab_.RefreshJobs({{"a", a}, {"b", b}, {"bad", bad}});
  EXPECT_EQ(Logged(*sink_, "add cron task").size(), 3u);
  std::vector<nlohmann::json> fail = Logged(*sink_, "add cron job fail");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(fail[0]["name"], "bad");
  EXPECT_THAT(fail[0]["error"].get<std::string>(), HasSubstr("expected 5 fields, found 6"));
  std::map<std::string, CronJob> jobs = tab_.GetJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs.at("b").Equal(b));
  const std::vector<EntryInfo> before = tab_.scheduler().Entries();
  ASSERT_EQ(before.size(), 2u);

  // The same set again: entries and timing kept; the refused job is tried again.
  clock_.Advance(absl::Seconds(3));
  sink_->Clear();
  tab_.RefreshJobs({{"a", a}, {"b", b}, {"bad", bad}});
  std::vector<EntryInfo> after = tab_.scheduler().Entries();
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].next, before[i].next);
  }
  EXPECT_EQ(Logged(*sink_, "add cron task").size(), 1u);
  EXPECT_EQ(Logged(*sink_, "add cron job fail").size(), 1u);
  EXPECT_TRUE(Logged(*sink_, "update cron task").empty());

  // Changed args replace b (a new entry); a vanishes.
  sink_->Clear();
  const CronJob b2 = Job("b", "30 2 * * *", "ok", {{{"cmd", "backup --full"}}});
  tab_.RefreshJobs({{"b", b2}});
  std::vector<nlohmann::json> updated = Logged(*sink_, "update cron task");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["name"], "b");
  std::vector<nlohmann::json> removed = Logged(*sink_, "remove cron task");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["name"], "a");
  EXPECT_TRUE(Logged(*sink_, "add cron task").empty());
  after = tab_.scheduler().Entries();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(after[0].id, before[1].id);
  jobs = tab_.GetJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs.at("b").Equal(b2));

  tab_.RefreshJobs({});
  EXPECT_TRUE(tab_.GetJobs().empty());
  EXPECT_TRUE(tab_.scheduler().Entries().empty());
}

TEST_F(CrontabTest, RunsOfOneJobNeverOverlap) {
  tab_.Start();
  tab_.RefreshJobs({{"slow", Job("slow", "@every 30s", "block")}});
  const absl::Time t0 = clock_.Now();
  const auto next_is = [&](absl::Time want) {
    return Eventually([&] {
      std::vector<EntryInfo> e = tab_.scheduler().Entries();
      return e.size() == 1 && e[0].next == want;
    });
  };
  ASSERT_TRUE(next_is(t0 + absl::Seconds(30)));
  clock_.Advance(absl::Seconds(30));
  ASSERT_TRUE(Eventually([&] { return runner_.CallCount() == 1; }));
  ASSERT_TRUE(next_is(t0 + absl::Seconds(60)));
  clock_.Advance(absl::Seconds(30));  // the first run is still going: skipped
  ASSERT_TRUE(next_is(t0 + absl::Seconds(90)));
  EXPECT_EQ(runner_.CallCount(), 1);
  runner_.Release();
  ASSERT_TRUE(Eventually([&] { return sink_->Contains("run cron success"); }));
  ASSERT_TRUE(Eventually([&] { return !tab_.scheduler().Entries()[0].running; }));
  clock_.Advance(absl::Seconds(30));
  EXPECT_TRUE(Eventually([&] { return runner_.CallCount() == 2; }));
}

}  // namespace
}  // namespace zintra::crontab
