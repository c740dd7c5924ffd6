#include "agent/manager/cron/manager.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "agent/manager/cron/cron.h"
#include "agent/manager/cron/crontab/fake_runner.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/query/query.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"
#include "test/util/response_writer.h"

namespace zintra::cron {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testutil::Eventually;

using Items = std::map<std::string, std::string>;

class FakeConfig final : public ConfigSource {
 public:
  absl::StatusOr<std::optional<Items>> GetConfigBySystem(const std::string& system) override {
    absl::MutexLock lock(&mu_);
    systems_asked_.push_back(system);
    return items_;
  }
  void Set(absl::StatusOr<std::optional<Items>> items) {
    absl::MutexLock lock(&mu_);
    items_ = std::move(items);
  }
  std::vector<std::string> SystemsAsked() const {
    absl::MutexLock lock(&mu_);
    return systems_asked_;
  }

 private:
  mutable absl::Mutex mu_;
  absl::StatusOr<std::optional<Items>> items_ ABSL_GUARDED_BY(mu_) =
      absl::FailedPreconditionError("agent config doesn't sync");
  std::vector<std::string> systems_asked_ ABSL_GUARDED_BY(mu_);
};

std::string Item(const std::string& name, const std::string& time, const std::string& module,
                 const std::string& cmd) {
  return nlohmann::json{
      {"name", name}, {"time", time}, {"module", module}, {"args", {{"cmd", cmd}}}}
      .dump();
}

class CronManagerTest : public ::testing::Test {
 protected:
  CronManagerTest() {
    Gauges g;
    g.config = [this](double v) { config_gauge_ = v; };
    g.running = [this](double v) {
      running_gauge_ = v;
      ++refreshes_;
    };
    mgr_ = std::make_unique<CronManager>(config_, runner_, Settings{absl::Seconds(60), false}, log_,
                                         clock_, std::move(g), absl::UTCTimeZone());
    query::ResetForTest();
    query::Init(nullptr);
    RegisterQueries(*mgr_);
  }
  ~CronManagerTest() override {
    ctx_->Cancel();
    if (run_.joinable()) run_.join();
    query::ResetForTest();
  }

  void StartRun() {
    run_ = std::thread([this] { run_status_ = mgr_->Run(ctx_); });
  }
  // Moves the clock to the next refresh and waits until it is done and both the refresh
  // worker and the scheduler wait on the clock again.
  void Refresh() {
    ASSERT_TRUE(clock_.WaitForWaiters(2, absl::Seconds(10)));
    const int before = refreshes_.load();
    clock_.Advance(absl::Seconds(60) - (clock_.Now() - last_refresh_));
    ASSERT_TRUE(Eventually([&] { return refreshes_.load() == before + 1; }));
    last_refresh_ = clock_.Now();
    ASSERT_TRUE(clock_.WaitForWaiters(2, absl::Seconds(10)));
    // The jump may have started a run of a job the refresh replaced or removed.
    ASSERT_TRUE(Eventually([&] { return mgr_->crontab().scheduler().ActiveRuns() == 0; }));
  }
  int Count(std::string_view msg) const {
    int n = 0;
    for (const nlohmann::json& e : sink_->Entries()) n += e["msg"] == msg ? 1 : 0;
    return n;
  }
  testutil::RecordingWriter Query(const std::string& path) {
    return testutil::Serve(query::QueryHandler(), "GET", "/query" + path);
  }

  FakeConfig config_;
  crontab::FakeRunner runner_;
  testutil::FakeClock clock_;
  absl::Time last_refresh_ = clock_.Now();
  std::shared_ptr<testutil::MemorySink> sink_ = std::make_shared<testutil::MemorySink>();
  logger::Logger log_{sink_, false};
  std::atomic<double> config_gauge_{-1};
  std::atomic<double> running_gauge_{-1};
  std::atomic<int> refreshes_{0};
  std::unique_ptr<CronManager> mgr_;
  zintrasync::ContextPtr ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  absl::Status run_status_ = absl::UnknownError("not run");
  std::thread run_;
};

TEST_F(CronManagerTest, RefreshFollowsTheConfiguration) {
  config_.Set(std::optional<Items>(Items{
      {"tick", Item("tick", "@every 1s", "ok", "date")},
      {"bad", Item("bad", "0 0 * * * *", "ok", "true")},
      {"junk", "not json"},
  }));
  StartRun();
  Refresh();
  EXPECT_THAT(config_.SystemsAsked(), ElementsAre("cron"));
  EXPECT_EQ(Count("add cron job fail"), 1);
  EXPECT_EQ(Count("invalid cron conf"), 1);
  EXPECT_EQ(config_gauge_.load(), 2);  // tick and bad were read
  EXPECT_EQ(running_gauge_.load(), 1);

  // "@every 1s" runs each second of the fake clock.
  for (int i = 1; i <= 2; ++i) {
    clock_.Advance(absl::Seconds(1));
    ASSERT_TRUE(Eventually([&] { return runner_.CallCount() == i; }));
    ASSERT_TRUE(Eventually([&] { return mgr_->crontab().scheduler().ActiveRuns() == 0; }));
    ASSERT_TRUE(clock_.WaitForWaiters(2, absl::Seconds(10)));
  }
  EXPECT_TRUE(Eventually([&] { return Count("run cron success") == 2; }));
  EXPECT_THAT(runner_.Calls()[0].args(), ElementsAre(Pair("cmd", "date")));

  testutil::RecordingWriter running = Query("/cron/running");
  EXPECT_EQ(running.status(), 200);
  EXPECT_EQ(nlohmann::json::parse(running.body()),
            nlohmann::json::parse(R"({"tick":{"name":"tick","time":"@every 1s","module":"ok",
                                                "args":{"cmd":"date"}}})"));
  testutil::RecordingWriter conf = Query("/cron/config");
  EXPECT_EQ(conf.status(), 200);
  EXPECT_EQ(nlohmann::json::parse(conf.body()).size(), 2u);

  // An edited item replaces its job; the refused one is tried (and refused) again.
  config_.Set(std::optional<Items>(Items{
      {"tick", Item("tick", "@every 1s", "ok", "uptime")},
      {"bad", Item("bad", "0 0 * * * *", "ok", "true")},
  }));
  Refresh();
  EXPECT_EQ(Count("update cron task"), 1);
  EXPECT_EQ(Count("add cron job fail"), 2);
  const int calls = runner_.CallCount();
  clock_.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return runner_.CallCount() == calls + 1; }));
  EXPECT_THAT(runner_.Calls().back().args(), ElementsAre(Pair("cmd", "uptime")));
  ASSERT_TRUE(Eventually([&] { return mgr_->crontab().scheduler().ActiveRuns() == 0; }));

  // A removed item stops.
  config_.Set(std::optional<Items>(Items{{"bad", Item("bad", "0 0 * * * *", "ok", "true")}}));
  Refresh();
  EXPECT_EQ(Count("remove cron task"), 1);
  EXPECT_EQ(Count("add cron job fail"), 3);
  EXPECT_EQ(running_gauge_.load(), 0);
  const int final_calls = runner_.CallCount();
  clock_.Advance(absl::Seconds(5));
  ASSERT_TRUE(clock_.WaitForWaiters(2, absl::Seconds(10)));
  EXPECT_EQ(runner_.CallCount(), final_calls);
  EXPECT_EQ(Query("/cron/running").body(), "{}\n");

  ctx_->Cancel();
  run_.join();
  EXPECT_TRUE(run_status_.ok()) << run_status_;
  EXPECT_EQ(Count("run CronManager"), 1);
  EXPECT_EQ(Count("refreshCron exit with parent cancel"), 1);
  EXPECT_EQ(Count("runCron exit with parent cancel"), 1);
}

TEST_F(CronManagerTest, UnreadableConfigurationRemovesEveryJob) {
  StartRun();
  Refresh();
  EXPECT_EQ(Count("get cron config fail"), 1);
  EXPECT_EQ(config_gauge_.load(), 0);
  EXPECT_EQ(running_gauge_.load(), 0);
  testutil::RecordingWriter conf = Query("/cron/config");
  EXPECT_EQ(conf.status(), 500);
  EXPECT_THAT(conf.body(), HasSubstr("agent config doesn't sync"));

  config_.Set(std::optional<Items>(Items{{"tick", Item("tick", "@hourly", "ok", "date")}}));
  Refresh();
  EXPECT_EQ(running_gauge_.load(), 1);

  config_.Set(absl::UnavailableError("config store gone"));
  Refresh();
  EXPECT_EQ(Count("get cron config fail"), 2);
  EXPECT_EQ(Count("remove cron task"), 1);
  EXPECT_EQ(running_gauge_.load(), 0);

  // No items at all is an empty set, not an error.
  config_.Set(std::optional<Items>());
  Refresh();
  EXPECT_EQ(Count("get cron config fail"), 2);
  EXPECT_EQ(Query("/cron/config").body(), "{}\n");
}

TEST_F(CronManagerTest, JobNamedApartFromItsItemKeepsItsEntry) {
  config_.Set(std::optional<Items>(Items{{"backup", Item("other", "@every 90s", "ok", "tar")}}));
  StartRun();
  Refresh();
  const std::vector<crontab::EntryInfo> first = mgr_->crontab().scheduler().Entries();
  ASSERT_EQ(first.size(), 1u);
  Refresh();
  const std::vector<crontab::EntryInfo> second = mgr_->crontab().scheduler().Entries();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_EQ(Count("add cron task"), 1);
  EXPECT_EQ(Count("remove cron task"), 0);
  EXPECT_EQ(mgr_->QueryRunning().begin().key(), "backup");
}

TEST(CronSettingsTest, FromConf) {
  conf::ConfYaml c;
  c.cron.sync_interval = 30;
  c.core.debug = true;
  Settings s = SettingsFromConf(c);
  EXPECT_EQ(s.sync_interval, absl::Seconds(30));
  EXPECT_TRUE(s.debug);
  c.cron.sync_interval = 0;
  EXPECT_EQ(SettingsFromConf(c).sync_interval, absl::Seconds(1));
}

}  // namespace
}  // namespace zintra::cron
