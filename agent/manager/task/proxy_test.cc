#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "agent/manager/task/manager.h"
#include "agent/manager/task/manager_test_fixture.h"
#include "agent/manager/task/record.h"
#include "agent/manager/task/setup.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/query/query.h"
#include "test/util/eventually.h"
#include "test/util/response_writer.h"

namespace zintra::task {
namespace {

using namespace ::zintra::task::test_support;  // NOLINT
using fakeupstream::kTaskFeedback;
using fakeupstream::kTaskReturn;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST_F(TaskManagerTest, ChildCopiesGoOnceIntoTheQueueOfTheirConnection) {
  Start();
  absl::StatusOr<std::shared_ptr<TaskQueue>> qa = mgr_->AddAgent("peer-a");
  absl::StatusOr<std::shared_ptr<TaskQueue>> qb = mgr_->AddAgent("peer-b");
  ASSERT_TRUE(qa.ok() && qb.ok());
  EXPECT_EQ(agent_gauge_.load(), 2);
  absl::StatusOr<std::shared_ptr<TaskQueue>> again = mgr_->AddAgent("peer-a");
  EXPECT_EQ(again.status().message(), "peer-a already exists");
  routes_.Set({{"peer-a", {"c1", "c2"}}, {"peer-b", {"c3"}}, {"peer-gone", {"c4"}}});

  env_.server->PushTask(Req("f1", "ping", {"c1", kSelf, "x", "c2", "c4"}, {{"k", "v"}}));
  ASSERT_TRUE(testutil::Eventually([&] { return (*qa)->size() == 1; }));
  std::optional<remote::TaskRequest> got = (*qa)->TryTake();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, EqProto(Req("f1", "ping", {"c1", "c2"}, {{"k", "v"}})));
  ASSERT_TRUE(ResultsCached(1));
  EXPECT_EQ(runner_.Started("f1"), 1);
  EXPECT_EQ((*qa)->size(), 0u);
  EXPECT_EQ((*qb)->size(), 0u);

  EXPECT_EQ(mgr_->QueryAgents(), nlohmann::json::array({"peer-a", "peer-b"}));
  mgr_->DelAgent("peer-b");
  mgr_->DelAgent("peer-b");
  EXPECT_EQ(agent_gauge_.load(), 1);
  EXPECT_EQ(mgr_->QueryAgents(), nlohmann::json::array({"peer-a"}));
}

// A hot-restart successor's children come back one by one: a copy for a child not yet back is
// held and routed once its connection reports it; what is still unrouted when the hold ends
// is dropped, and from then on unrouted copies are dropped at once.
TEST_F(TaskManagerTest, SuccessorHoldsChildCopiesUntilTheirChildComesBack) {
  settings_.restart_hold = absl::Seconds(10);
  Start();
  ASSERT_TRUE(clock_.WaitForWaiters(3, kWait));  // send, metric and hold workers
  env_.server->PushTask(Req("h1", "ping", {"c1", "c2"}));
  ASSERT_TRUE(sink_->WaitFor("hold children task, no route yet", kWait));

  absl::StatusOr<std::shared_ptr<TaskQueue>> qa = mgr_->AddAgent("peer-a");
  ASSERT_TRUE(qa.ok());
  routes_.Set({{"peer-a", {"c1"}}});
  ASSERT_TRUE(testutil::Eventually([&] {
    clock_.Advance(absl::Milliseconds(100));
    return (*qa)->size() == 1;
  }));
  std::optional<remote::TaskRequest> got = (*qa)->TryTake();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, EqProto(Req("h1", "ping", {"c1"})));

  // c2 never comes back.
  ASSERT_TRUE(testutil::Eventually([&] {
    clock_.Advance(absl::Seconds(1));
    return sink_->Contains("drop held children task, no route");
  }));
  env_.server->PushTask(Req("h2", "ping", {"c1", "c3"}));
  ASSERT_TRUE(testutil::Eventually([&] { return (*qa)->size() == 1; }));
  EXPECT_THAT(*(*qa)->TryTake(), EqProto(Req("h2", "ping", {"c1"})));
  EXPECT_EQ(sink_->Count("hold children task, no route yet"), 1);
}

TEST_F(TaskManagerTest, FullChildQueueDropsTheCopyAndTheLongestQueueIsMeasured) {
  settings_.queue_size = 1;
  settings_.queue_timeout = absl::Milliseconds(50);
  Start();
  absl::StatusOr<std::shared_ptr<TaskQueue>> q = mgr_->AddAgent("peer-a");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(mgr_->AddAgent("peer-b").ok());
  routes_.Set({{"peer-a", {"c1"}}, {"peer-b", {"c2"}}});
  env_.server->PushTask(Req("f1", "ping", {"c1"}));
  env_.server->PushTask(Req("f2", "ping", {"c1"}));
  ASSERT_TRUE(sink_->WaitFor("push task to sendQueue timeout", kWait));
  EXPECT_EQ((*q)->size(), 1u);

  ASSERT_TRUE(clock_.WaitForWaiters(2, kWait));
  clock_.Advance(settings_.metric_interval);
  ASSERT_TRUE(sink_->WaitFor("max send queue", kWait));
  const std::vector<nlohmann::json> lines = sink_->Entries();
  for (const nlohmann::json& l : lines) {
    if (l["msg"] == "max send queue") {
      EXPECT_EQ(l["agent"], "peer-a");
      EXPECT_EQ(l["len"], 1);
    }
  }
  EXPECT_EQ(send_queue_gauge_.load(), 1);
}

TEST_F(TaskManagerTest, ChildResultsAndFeedbackCarryTheirHopCountPlusOne) {
  Start();
  remote::TaskResults rs;
  *rs.add_results() = Res("x1", 0, "a");
  *rs.add_results() = Res("x2", 0, "b");
  mgr_->ReturnResult(rs, 2);
  remote::TaskIDs ids;
  ids.add_ids()->set_tid("x3");
  mgr_->Feedback(ids, 3);
  Cycle(2);
  ASSERT_TRUE(env_.server->WaitForCalls(kTaskFeedback, 1, kWait));
  EXPECT_THAT(env_.server->Calls(kTaskReturn)[0].ttl, ElementsAre("3"));
  EXPECT_THAT(env_.server->Calls(kTaskFeedback)[0].ttl, ElementsAre("4"));
  EXPECT_EQ(Returns()[0].results_size(), 2);

  // The hop count goes back to this agent's own after the drain.
  env_.server->PushTask(Req("own", "ping"));
  ASSERT_TRUE(ResultsCached(1));
  Cycle(2);
  ASSERT_TRUE(env_.server->WaitForCalls(kTaskReturn, 2, kWait));
  EXPECT_THAT(env_.server->Calls(kTaskReturn)[1].ttl, ElementsAre("1"));
}

TEST_F(TaskManagerTest, QueriesAnswerRunningTasksAndErrors) {
  Start();
  EXPECT_TRUE(mgr_->QueryRunning().is_null());
  EXPECT_TRUE(mgr_->QueryAgents().is_null());
  EXPECT_EQ(mgr_->QueryTask("").status().message(), "tid required");
  EXPECT_EQ(mgr_->QueryTask("none").status().message(), "task not found");

  env_.server->PushTask(Req("q", "block", {kSelf}, {{"cmd", "sleep"}}));
  ASSERT_TRUE(Running(1));
  const nlohmann::json want = {
      {"request",
       {{"tid", "q"}, {"ids", {kSelf}}, {"module", "block"}, {"args", {{"cmd", "sleep"}}}}},
      {"result", nullptr},
      {"start_time", FormatTaskTime(clock_.Now())},
      {"finish_time", "0001-01-01T00:00:00Z"}};
  absl::StatusOr<nlohmann::json> one = mgr_->QueryTask("q");
  ASSERT_TRUE(one.ok()) << one.status();
  EXPECT_EQ(*one, want);
  EXPECT_EQ(mgr_->QueryRunning(), nlohmann::json::array({want}));

  runner_.Release("q");
  ASSERT_TRUE(Running(0));
  one = mgr_->QueryTask("q");  // now from the history
  ASSERT_TRUE(one.ok()) << one.status();
  EXPECT_EQ((*one)["result"], nlohmann::json({{"tid", "q"}, {"id", kSelf}, {"out", "done"}}));
}

TEST_F(TaskManagerTest, RegisteredQueriesAnswerThroughTheRegistry) {
  query::ResetForTest();
  query::Init(nullptr);
  Start();
  RegisterQueries(*mgr_);
  ASSERT_TRUE(mgr_->AddAgent("peer-a").ok());
  const auto get = [](const std::string& target) {
    return testutil::Serve(query::QueryHandler(), "GET", target);
  };
  const struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/query/task", 500, "query fail: tid required\n"},
      {"/query/task?tid=none", 500, "query fail: task not found\n"},
      {"/query/task/running", 200, "null\n"},
      {"/query/task/agents", 200, "[\"peer-a\"]\n"},
      {"/query/task/result-cache", 200, "null\n"},
      {"/query/task/feedback-cache", 200, "null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const testutil::RecordingWriter w = get(c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
  query::ResetForTest();
}

}  // namespace
}  // namespace zintra::task
