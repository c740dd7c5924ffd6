// The final configuration, its lookups and the query answers.

#include "agent/manager/config/test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/utils/utils.h"

namespace zintra::configmgr {
namespace {

using fakeupstream::kGetVersion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ConfigViewTest : public ConfigManagerTest {
 protected:
  void SetUp() override {
    ConfigManagerTest::SetUp();
    env_.server->SetConfig(
        V("v1", "20200101000000"),
        {
            I("cron", "jobs", "a", R"({ "jobs" : [ 1, 2 ] })", {"zintra://cron/a.1.m", "f2"}),
            I("agent", "version", "b", R"({"version":"1.0.4"})", {"zintra://cron/a.1.m"}),
            I("sync", "time", "c", R"("from the service")"),
            I("broken", "x", "d", "{not json"),
            I("broken", "y", "e", ""),
            I("cron", "more", "f", "[true]"),
        });
    // An item of a child's version only: not in the final configuration, but its files count.
    env_.server->SetConfigIndex("vchild", Index({"g"}));
    env_.server->AddConfigItem(I("cron", "child", "g", "{}", {"zintra://child/g.1.m"}));
    m_ = NewManager();
  }

  std::unique_ptr<ConfigManager> m_;
};

TEST_F(ConfigViewTest, NothingBeforeTheFirstSync) {
  std::unique_ptr<ConfigManager> no_id = NewManager(Fast(), nullptr, "");
  EXPECT_TRUE(no_id->SyncConfigFromServer().ok());  // no agent id: silently nothing
  EXPECT_EQ(env_.server->Calls().size(), 0u);

  const absl::Status want = absl::FailedPreconditionError("agent config doesn't sync");
  EXPECT_EQ(m_->GetFinalConfig().status(), want);
  EXPECT_EQ(m_->GetConfigBySystem("cron").status(), want);
  EXPECT_EQ(m_->GetConfigByName("agent", "version").status(), want);
  EXPECT_EQ(m_->QueryConfig("").status(), want);
}

TEST_F(ConfigViewTest, FinalConfigEmbedsRawItemsAndTheSyncTime) {
  ASSERT_TRUE(m_->SyncConfigFromServer().ok());
  absl::StatusOr<FinalConfig> final_config = m_->GetFinalConfig();
  ASSERT_TRUE(final_config.ok()) << final_config.status();
  const std::string now = utils::TimeStr(clock_.Now());

  // Content as it came, byte for byte; the sync time replaces the service's own "sync.time";
  // items that are no JSON are left out (a system of nothing but such items is absent).
  const FinalConfig want = {
      {"agent", {{"version", R"({"version":"1.0.4"})"}}},
      {"cron", {{"jobs", R"({ "jobs" : [ 1, 2 ] })"}, {"more", "[true]"}}},
      {"sync", {{"time", now}}},
  };
  EXPECT_EQ(*final_config, want);
  EXPECT_EQ(Lines("config item is not valid json, left out of the final config"), 2);

  absl::StatusOr<nlohmann::json> doc = m_->QueryConfig("");
  ASSERT_TRUE(doc.ok()) << doc.status();
  EXPECT_EQ(*doc, nlohmann::json::parse(R"({
      "agent": {"version": {"version": "1.0.4"}},
      "cron": {"jobs": {"jobs": [1, 2]}, "more": [true]},
      "sync": {"time": )" + now + "}}"));
  EXPECT_TRUE((*doc)["sync"]["time"].is_number_integer());
}

TEST_F(ConfigViewTest, LookupsOfPresentAndMissingEntries) {
  ASSERT_TRUE(m_->SyncConfigFromServer().ok());
  const struct {
    const char* key;
    const char* want;  // JSON
  } cases[] = {
      {"agent.version", R"({"version":"1.0.4"})"},
      {"agent", R"({"version":{"version":"1.0.4"}})"},
      {"cron.more", "[true]"},
      {"nosuch", "null"},
      {"nosuch.x", "null"},
      {"agent.nosuch", "null"},
      {"broken", "null"},
      {"broken.x", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    absl::StatusOr<nlohmann::json> got = m_->QueryConfig(c.key);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, nlohmann::json::parse(c.want));
  }

  absl::StatusOr<std::optional<SystemConfig>> system = m_->GetConfigBySystem("nosuch");
  ASSERT_TRUE(system.ok()) << system.status();
  EXPECT_FALSE(system->has_value());
  system = m_->GetConfigBySystem("cron");
  ASSERT_TRUE(system.ok() && system->has_value());
  EXPECT_EQ((**system).at("jobs"), R"({ "jobs" : [ 1, 2 ] })");
  absl::StatusOr<std::optional<std::string>> item = m_->GetConfigByName("cron", "nosuch");
  ASSERT_TRUE(item.ok()) << item.status();
  EXPECT_FALSE(item->has_value());
}

TEST_F(ConfigViewTest, FilesOfEveryCachedItemAndTheOtherQueries) {
  ASSERT_TRUE(m_->SyncConfigFromServer().ok());
  ASSERT_TRUE(m_->GetIndex("vchild", 1).ok());
  ASSERT_TRUE(m_->GetConfig({"g"}, 1).ok());
  EXPECT_THAT(m_->GetFiles(), ElementsAre("f2", "zintra://child/g.1.m", "zintra://cron/a.1.m"));
  EXPECT_EQ(m_->QueryFiles(),
            nlohmann::json::parse(R"(["f2","zintra://child/g.1.m","zintra://cron/a.1.m"])"));

  const nlohmann::json raw = m_->QueryRawConfig();
  EXPECT_EQ(raw["version"], nlohmann::json::parse(R"({"md5":"v1","time":"20200101000000"})"));
  EXPECT_EQ(raw["config"].size(), 7u);
  EXPECT_EQ(raw["index"].size(), 2u);

  absl::StatusOr<nlohmann::json> sync = m_->QuerySync();
  ASSERT_TRUE(sync.ok()) << sync.status();
  EXPECT_EQ(*sync, "");
  EXPECT_EQ(env_.server->CallCount(kGetVersion), 2);

  env_.server->InjectError(kGetVersion, {grpc::StatusCode::UNAVAILABLE, "down"});
  sync = m_->QuerySync();
  EXPECT_THAT(sync.status().message(), HasSubstr("get config version fail: down"));
}

}  // namespace
}  // namespace zintra::configmgr
