// The queries as the local server serves them, through the process-wide registry.

#include "agent/manager/config/query.h"

#include "agent/manager/config/test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/query/query.h"
#include "test/util/response_writer.h"

namespace zintra::configmgr {
namespace {

// Runs queries through the registered handler in process, with a built request and a recording
// writer, so no server or socket is needed.
class ConfigQueryTest : public ConfigManagerTest {
 protected:
  void SetUp() override {
    ConfigManagerTest::SetUp();
    // The registry outlives a single test. Clearing it here and in TearDown() removes handlers
    // that hold a pointer to a manager about to be destroyed.
    query::ResetForTest();
    m_ = NewManager();
    RegisterQueries(*m_);
  }
  void TearDown() override { query::ResetForTest(); }

  testutil::RecordingWriter Get(const std::string& target) {
    http::Request req = testutil::MakeRequest("GET", target);
    testutil::RecordingWriter w;
    query::QueryHandler()(req, w);
    return w;
  }

  std::unique_ptr<ConfigManager> m_;
};

TEST_F(ConfigQueryTest, Answers) {
  // Must come before the sync below: with no configuration yet, the query answers with an error
  // text instead of JSON.
  EXPECT_EQ(Get("/query/config").body(), "query fail: agent config doesn't sync\n");
  env_.server->SetConfig(V("v1", "20200101000000"),
                         {I("agent", "version", "b", R"({"version":"1.0.4"})", {"f1"})});
  // A successful sync answers with an empty JSON string. It also loads the configuration that the
  // cases below read.
  EXPECT_EQ(Get("/query/config/sync").body(), "\"\"\n");
  const struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/query/config?key=agent.version", 200, "{\"version\":\"1.0.4\"}\n"},
      {"/query/config?key=agent", 200, "{\"version\":{\"version\":\"1.0.4\"}}\n"},
      {"/query/config?key=nosuch", 200, "null\n"},
      {"/query/config?key=agent.nosuch", 200, "null\n"},
      {"/query/config/files", 200, "[\"f1\"]\n"},
  };
  // "agent.version" selects one item and "agent" the group around it, one level deeper. Unknown
  // names answer null with status 200, not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testutil::RecordingWriter w = Get(c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }

  testutil::RecordingWriter w = Get("/query/config");
  ASSERT_EQ(w.status(), 200);
  // The upstream sent no "sync" item; the manager adds this one itself.
  EXPECT_TRUE(nlohmann::json::parse(w.body())["sync"]["time"].is_number_integer());

  // What a successor reads back.
  w = Get("/query/config/raw");
  ASSERT_EQ(w.status(), 200);
  absl::StatusOr<RawConfig> raw = RawConfigFromJson(nlohmann::json::parse(w.body()));
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_EQ(raw->version->md5(), "v1");
  EXPECT_EQ(raw->config.at("b").config(), R"({"version":"1.0.4"})");
}

}  // namespace
}  // namespace zintra::configmgr
