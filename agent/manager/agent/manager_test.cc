// The agent manager without the upstream: status passes, child statuses, the queue bound, the
// queries and the id at start-up.
#include "agent/manager/agent/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/lib/agentid/agentid.h"
#include "agent/manager/agent/query.h"
#include "agent/manager/agent/set_id.h"
#include "lib/query/query.h"
#include "lib/version/version.h"
#include "test/util/fake_clock.h"
#include "test/util/fake_conn.h"
#include "test/util/memory_log.h"
#include "test/util/response_writer.h"

namespace zintra::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr absl::Duration kInterval = absl::Seconds(10);

::remote::AgentStatus Status(const std::string& id, std::vector<std::string> children = {}) {
  ::remote::AgentStatus s;
  s.set_id(id);
  s.set_state("RUNNING");
  s.set_version("1.2.3");
  for (const std::string& c : children) s.add_children(c);
  return s;
}

std::vector<std::string> Ids(const std::vector<::remote::AgentStatus>& q) {
  std::vector<std::string> out;
  for (const auto& s : q) out.push_back(s.id());
  return out;
}

class AgentManagerTest : public ::testing::Test {
 protected:
  AgentManagerTest() {
    agentid::SetID("");
    settings_.upload_interval = kInterval;
    settings_.remote_address = "127.0.0.1:7001";
  }
  ~AgentManagerTest() override { agentid::SetID(""); }

  std::unique_ptr<AgentManager> NewManager() {
    Gauges g;
    g.agents = [this](double v) { agents_gauge_ = v; };
    g.upload_queue = [this](double v) { queue_gauge_ = v; };
    g.upload_drop = [this](double v) { drop_gauge_ = v; };
    return std::make_unique<AgentManager>(
        conn_, psm_, [] { return absl::StatusOr<std::string>("192.0.2.1"); }, settings_, clock_,
        *log_, g);
  }

  // Never dialled: these tests do not run the workers.
  testutil::FakeConnProvider conn_{"127.0.0.1:1"};
  state::ProcessStateManager psm_{{"zintra-agent"}, [](const std::string&) {}};
  testutil::FakeClock clock_;
  Settings settings_;
  std::shared_ptr<testutil::MemorySink> sink_ = testutil::NewMemoryLogger().first;
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(sink_, false);
  double agents_gauge_ = -1;
  double queue_gauge_ = -1;
  double drop_gauge_ = -1;
};

TEST_F(AgentManagerTest, PassWithoutIDQueuesNothing) {
  auto m = NewManager();
  m->ManageAgentStatus();
  EXPECT_THAT(m->GetUploadQueue(), IsEmpty());
  EXPECT_TRUE(sink_->Contains("manageAgentStatus get empty agent id, nothing to do"));
  EXPECT_TRUE(m->QueryUploadQueue().is_null());
}

TEST_F(AgentManagerTest, OwnStatusListsDistinctChildrenInFirstSeenOrder) {
  agentid::SetID("proxy-1");
  psm_.UpdateState(state::State::kRunning);
  auto m = NewManager();
  // "c" reaches this agent through two children.
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.2:500", {Status("b"), Status("c")}, 1).ok());
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.1:500", {Status("c"), Status("a", {"c"})}, 2).ok());
  ASSERT_EQ(m->GetUploadQueue().size(), 4u);

  m->ManageAgentStatus();
  const std::vector<::remote::AgentStatus> q = m->GetUploadQueue();
  ASSERT_EQ(q.size(), 5u);
  const ::remote::AgentStatus& own = q.back();
  EXPECT_EQ(own.id(), "proxy-1");
  EXPECT_EQ(own.state(), "RUNNING");
  EXPECT_EQ(own.version(), version::GetVersion());
  EXPECT_EQ(own.addr(), "127.0.0.1:7001");
  // Client addresses in order, ids in order within each; "c" once.
  EXPECT_THAT(own.children(), ElementsAre("a", "c", "b"));
  EXPECT_EQ(agents_gauge_, 3);
  EXPECT_EQ(queue_gauge_, 5);

  // The own record of the status query lists every entry, "c" twice.
  const Agent now = m->GetAgentStatus();
  EXPECT_THAT(now.children, ElementsAre("a", "c", "b", "c"));
  const nlohmann::json j = m->QueryStatus();
  EXPECT_EQ(j["id"], "proxy-1");
  EXPECT_EQ(j["state"], "RUNNING");
  EXPECT_EQ(j["addr"], "127.0.0.1:7001");
  EXPECT_EQ(j["update_time"],
            absl::FormatTime(absl::RFC3339_full, clock_.Now(), absl::LocalTimeZone()));

  EXPECT_THAT(m->GetConnAgentIDs(),
              (std::map<std::string, std::vector<std::string>>{{"10.0.0.1:500", {"a", "c"}},
                                                               {"10.0.0.2:500", {"b", "c"}}}));
  const nlohmann::json agents = m->QueryAgents();
  EXPECT_EQ(agents["10.0.0.1:500"]["a"]["children"], nlohmann::json({"c"}));
  EXPECT_EQ(agents["10.0.0.2:500"]["b"]["version"], "1.2.3");
}

TEST_F(AgentManagerTest, ChildSilentForThreeIntervalsIsDropped) {
  agentid::SetID("proxy-1");
  auto m = NewManager();
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.1:500", {Status("old")}, 1).ok());
  clock_.Advance(kInterval);
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.2:500", {Status("fresh")}, 1).ok());
  clock_.Advance(kInterval);
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.1:500", {Status("other")}, 1).ok());
  // A later status of the same agent on the same connection replaces the earlier one.
  ::remote::AgentStatus newer = Status("fresh");
  newer.set_version("1.2.4");
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.2:500", {newer}, 1).ok());
  EXPECT_EQ(m->GetAgents().at("10.0.0.2:500").at("fresh").version, "1.2.4");

  clock_.Advance(kInterval);  // "old" is exactly three intervals old: still there
  m->ManageAgentStatus();
  EXPECT_THAT(m->GetUploadQueue().back().children(), ElementsAre("old", "other", "fresh"));

  clock_.Advance(absl::Seconds(1));
  m->ManageAgentStatus();
  EXPECT_THAT(m->GetUploadQueue().back().children(), ElementsAre("other", "fresh"));
  EXPECT_EQ(agents_gauge_, 2);

  clock_.Advance(2 * kInterval);  // everything silent for more than three intervals
  m->ManageAgentStatus();
  EXPECT_THAT(m->GetUploadQueue().back().children(), IsEmpty());
  EXPECT_EQ(agents_gauge_, 0);
  EXPECT_THAT(m->GetConnAgentIDs(), IsEmpty());
  EXPECT_EQ(m->QueryAgents(), nlohmann::json::object());
}

// A child that opens its task stream is a route at once; nothing goes up for it, its statuses
// take over the entry, and without them it ages out like a silent child.
TEST_F(AgentManagerTest, PullRouteHoldsAChildUntilItsStatusesTakeOver) {
  agentid::SetID("proxy-1");
  auto m = NewManager();
  m->AddPullRoute("10.0.0.1:500", "");
  m->AddPullRoute("10.0.0.1:500", "a");
  m->AddPullRoute("10.0.0.2:500", "b");
  EXPECT_THAT(m->GetConnAgentIDs(), (std::map<std::string, std::vector<std::string>>{
                                        {"10.0.0.1:500", {"a"}}, {"10.0.0.2:500", {"b"}}}));
  EXPECT_THAT(m->GetUploadQueue(), IsEmpty());

  ::remote::AgentStatus full = Status("a");
  full.set_version("1.2.4");
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.1:500", {full}, 1).ok());
  m->AddPullRoute("10.0.0.1:500", "a");  // a reopened stream keeps the status
  EXPECT_EQ(m->GetAgents().at("10.0.0.1:500").at("a").version, "1.2.4");

  clock_.Advance(3 * kInterval + absl::Seconds(1));
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.1:500", {full}, 1).ok());
  m->ManageAgentStatus();
  EXPECT_THAT(m->GetUploadQueue().back().children(), ElementsAre("a"));
  EXPECT_THAT(m->GetConnAgentIDs(),
              (std::map<std::string, std::vector<std::string>>{{"10.0.0.1:500", {"a"}}}));
}

TEST_F(AgentManagerTest, UploadAgentStatusRejectsRecordsWithoutID) {
  auto m = NewManager();
  const struct {
    const char* name;
    std::vector<::remote::AgentStatus> in;
    bool ok;
    std::vector<std::string> queued;
  } cases[] = {
      {"empty", {}, false, {}},
      {"no ids", {Status(""), Status("")}, false, {}},
      {"mixed", {Status(""), Status("x")}, true, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = Ids(m->GetUploadQueue());
    const absl::Status st = m->UploadAgentStatus("10.0.0.9:1", c.in, 0);
    EXPECT_EQ(st.ok(), c.ok) << st;
    if (!c.ok) {
      EXPECT_EQ(st.message(), "agent status needed");
    }
    std::vector<std::string> want = before;
    want.insert(want.end(), c.queued.begin(), c.queued.end());
    EXPECT_EQ(Ids(m->GetUploadQueue()), want);
  }
  EXPECT_THAT(m->GetConnAgentIDs(),
              (std::map<std::string, std::vector<std::string>>{{"10.0.0.9:1", {"x"}}}));
}

TEST_F(AgentManagerTest, FullQueueDropsOldestAndCounts) {
  settings_.upload_queue_size = 3;
  auto m = NewManager();
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.1:1", {Status("1"), Status("2")}, 0).ok());
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.1:1", {Status("3"), Status("4")}, 0).ok());
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.1:1", {Status("5")}, 0).ok());
  EXPECT_EQ(Ids(m->GetUploadQueue()), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(queue_gauge_, 3);
  EXPECT_EQ(drop_gauge_, 2);
  // One line for the whole burst.
  int lines = 0;
  for (const std::string& l : sink_->Lines()) {
    if (l.find("agent status upload queue full") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1);
  // Dropping leaves the routes alone: they come from the statuses held, not the queue.
  EXPECT_EQ(m->GetConnAgentIDs().at("10.0.0.1:1").size(), 5u);
}

TEST_F(AgentManagerTest, UploadQueueQueryLeavesOutEmptyFields) {
  auto m = NewManager();
  ::remote::AgentStatus bare;
  bare.set_id("x");
  ASSERT_TRUE(m->UploadAgentStatus("10.0.0.1:1", {bare, Status("y", {"z"})}, 0).ok());
  EXPECT_EQ(m->QueryUploadQueue(), nlohmann::json::parse(R"([{"id":"x"},
      {"id":"y","state":"RUNNING","version":"1.2.3","children":["z"]}])"));
}

TEST_F(AgentManagerTest, RegisteredQueries) {
  query::ResetForTest();
  query::Init(nullptr);
  agentid::SetID("agent-5");
  auto m = NewManager();
  RegisterQueries(*m);
  const struct {
    const char* target;
    nlohmann::json want;
  } cases[] = {
      {"/query/id", "agent-5"},
      {"/query/agent/upload-queue", nullptr},
      {"/query/agent/agents", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testutil::RecordingWriter w = testutil::Serve(query::QueryHandler(), "GET", c.target);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(nlohmann::json::parse(w.body()), c.want);
  }
  testutil::RecordingWriter w =
      testutil::Serve(query::QueryHandler(), "GET", "/query/agent/status");
  EXPECT_EQ(nlohmann::json::parse(w.body())["id"], "agent-5");
  query::ResetForTest();
}

TEST(SetIDTest, Sources) {
  const struct {
    const char* name;
    std::string before;
    std::string conf_id;
    bool is_child;
    absl::StatusOr<nlohmann::json> parent;
    std::string want_id;
    std::string want_error;  // empty: success
    std::string want_log;
  } cases[] = {
      {"already set", "kept", "conf", true, nlohmann::json("parent"), "kept", "", ""},
      {"config", "", "conf", true, nlohmann::json("parent"), "conf", "", "set id from config"},
      {"parent", "", "", true, nlohmann::json("parent"), "parent", "", "set id from parent"},
      {"parent empty", "", "", true, nlohmann::json(""), "", "", "set id from parent"},
      {"no source", "", "", false, nlohmann::json("parent"), "", "", ""},
      {"parent down", "", "", true, absl::UnavailableError("connection refused"), "",
       "get id from parent fail: connection refused", ""},
      {"parent answers no text", "", "", true, nlohmann::json(42), "",
       "get id from parent fail: answer is a JSON number, not a string", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentid::SetID(c.before);
    auto [sink, log] = testutil::NewMemoryLogger();
    std::vector<std::string> asked;
    const absl::Status st = SetID(
        c.conf_id, c.is_child,
        [&](const std::string& path) {
          asked.push_back(path);
          return c.parent;
        },
        *log);
    EXPECT_EQ(st.message(), c.want_error);
    EXPECT_EQ(agentid::GetID(), c.want_id);
    if (!c.want_log.empty()) {
      EXPECT_TRUE(sink->Contains(c.want_log));
    }
    const bool should_ask = c.before.empty() && c.conf_id.empty() && c.is_child;
    EXPECT_EQ(asked,
              should_ask ? std::vector<std::string>{"/query/id"} : std::vector<std::string>{});
  }
  agentid::SetID("");
}

}  // namespace
}  // namespace zintra::agent
