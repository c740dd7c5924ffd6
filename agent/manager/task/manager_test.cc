#include "agent/manager/task/manager.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "agent/manager/task/manager_test_fixture.h"
#include "agent/manager/task/record.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/util/eventually.h"
#include "test/util/threads.h"

namespace zintra::task {
namespace {

using namespace ::zintra::task::test_support;  // NOLINT
using fakeupstream::kTaskFeedback;
using fakeupstream::kTaskReturn;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST_F(TaskManagerTest, PulledTasksRunAndTheirResultsLeaveInOneReturnPerCycle) {
  Start();
  env_.server->PushTask(Req("t1", "ping"));
  env_.server->PushTask(Req("t2", "nosuch"));
  // An id that no child connection reports is dropped silently.
  env_.server->PushTask(Req("t3", "ping", {"stranger", kSelf}));
  ASSERT_TRUE(ResultsCached(3));
  EXPECT_EQ(result_gauge_.load(), 3);
  EXPECT_EQ(env_.server->CallCount(kTaskReturn), 0);

  Cycle(2);
  ASSERT_TRUE(env_.server->WaitForCalls(kTaskReturn, 1, kWait));
  const std::vector<fakeupstream::Call> calls = env_.server->Calls(kTaskReturn);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].ttl, ElementsAre("1"));
  EXPECT_THAT(calls[0].Request<remote::TaskResults>().results(),
              UnorderedElementsAre(EqProto(Res("t1", 0, "ping ok")),
                                   EqProto(Res("t2", 1, "", "module nosuch not found")),
                                   EqProto(Res("t3", 0, "ping ok"))));
  EXPECT_TRUE(mgr_->QueryResultCache().is_null());
  EXPECT_EQ(result_gauge_.load(), 0);
  EXPECT_EQ(env_.server->CallCount(kTaskFeedback), 0);

  // Each ran as this agent's copy, and left a history record.
  for (const remote::TaskRequest& r : runner_.Requests()) EXPECT_THAT(r.ids(), ElementsAre(kSelf));
  const std::map<std::string, HistoryTask> his = history_.Records();
  ASSERT_EQ(his.size(), 3u);
  EXPECT_THAT(his.at("t3").request.ids(), ElementsAre(kSelf));
  ASSERT_TRUE(his.at("t3").result.has_value());
  EXPECT_THAT(*his.at("t3").result, EqProto(Res("t3", 0, "ping ok")));
  EXPECT_EQ(his.at("t3").start_time, clock_.Now() - kReturnDelay);
}

using testutil::ThreadsNamed;

// The dispatch and start workers have threads only while requests come: none before the
// first, and none once worker_idle has passed after each.
TEST_F(TaskManagerTest, DispatchAndStartThreadsLastOnlyWhileRequestsCome) {
  settings_.worker_idle = absl::Milliseconds(50);
  Start();
  const auto threads = [] { return ThreadsNamed("task-dispatch") + ThreadsNamed("task-start"); };
  EXPECT_EQ(threads(), 0);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    env_.server->PushTask(Req(absl::StrCat("i", round), "ping"));
    ASSERT_TRUE(ResultsCached(round));
    EXPECT_TRUE(testutil::Eventually([&] { return threads() == 0; }));
  }
}

TEST_F(TaskManagerTest, QueryTaskResendsStoredResultOrReportsRunningTask) {
  HistoryTask old;
  old.request = Req("old", "ping");
  old.result = Res("old", 0, "stored");
  ASSERT_TRUE(history_.AddHisTask(old).ok());
  Start();
  env_.server->PushTask(Req("run1", "block"));
  ASSERT_TRUE(Running(1));
  env_.server->PushTask(Req("q1", kQueryTask, {kSelf}, {{"tid", "old"}}));
  env_.server->PushTask(Req("q2", kQueryTask, {kSelf}, {{"tid", "run1"}}));
  env_.server->PushTask(Req("q3", kQueryTask, {kSelf}, {{"tid", "unknown"}}));
  env_.server->PushTask(Req("q4", kQueryTask));
  ASSERT_TRUE(sink_->WaitFor("query task has no tid argument, ignore", kWait));
  ASSERT_TRUE(ResultsCached(1));
  ASSERT_TRUE(FeedbackCached(1));

  Cycle(3);
  ASSERT_TRUE(env_.server->WaitForCalls(kTaskFeedback, 1, kWait));
  ASSERT_EQ(Returns().size(), 1u);
  EXPECT_THAT(Returns()[0].results(), ElementsAre(EqProto(Res("old", 0, "stored"))));
  const auto fb = env_.server->Requests<remote::TaskIDs>(kTaskFeedback);
  ASSERT_EQ(fb.size(), 1u);
  ASSERT_EQ(fb[0].ids_size(), 1);
  EXPECT_EQ(fb[0].ids(0).tid(), "run1");
  EXPECT_EQ(fb[0].ids(0).id(), kSelf);

  // Special tasks are not running tasks and leave no history.
  EXPECT_EQ(mgr_->RunningCount(), 1u);
  EXPECT_EQ(history_.Records().size(), 1u);
}

TEST_F(TaskManagerTest, CancelTaskCancelsTheRunningTaskWhichReportsItsResult) {
  Start();
  env_.server->PushTask(Req("b1", "block"));
  ASSERT_TRUE(Running(1));
  env_.server->PushTask(Req("c1", kCancelTask, {kSelf}, {{"tid", "nope"}}));
  ASSERT_TRUE(sink_->WaitFor("task not running", kWait));
  env_.server->PushTask(Req("c2", kCancelTask, {kSelf}, {{"tid", "b1"}}));
  ASSERT_TRUE(Running(0));
  ASSERT_TRUE(ResultsCached(1));

  Cycle(2);
  ASSERT_TRUE(env_.server->WaitForCalls(kTaskReturn, 1, kWait));
  const std::vector<remote::TaskResults> returns = Returns();
  ASSERT_EQ(returns.size(), 1u);
  ASSERT_EQ(returns[0].results_size(), 1);
  const remote::TaskResult& r = returns[0].results(0);
  EXPECT_EQ(r.tid(), "b1");
  EXPECT_EQ(r.rc(), -1);
  EXPECT_TRUE(absl::EndsWith(r.err(), "(task is canceled)")) << r.err();
}

TEST_F(TaskManagerTest, RunningTidIsIgnoredUntilItHasFinished) {
  Start();
  env_.server->PushTask(Req("d1", "block"));
  ASSERT_TRUE(testutil::Eventually([&] { return runner_.Started("d1") == 1; }));
  env_.server->PushTask(Req("d1", "block"));
  ASSERT_TRUE(sink_->WaitFor("recvived tid is running, ignore", kWait));
  EXPECT_EQ(runner_.Started("d1"), 1);

  runner_.Release("d1");
  ASSERT_TRUE(ResultsCached(1));
  ASSERT_TRUE(Running(0));
  env_.server->PushTask(Req("d1", "ping"));
  ASSERT_TRUE(ResultsCached(2));
  EXPECT_EQ(runner_.Started("d1"), 2);
}

TEST_F(TaskManagerTest, TaskBeyondMaxWorkerGetsTooManyTasksResultAndNoHistory) {
  settings_.max_worker = 2;
  Start();
  env_.server->PushTask(Req("w1", "block"));
  env_.server->PushTask(Req("w2", "block"));
  ASSERT_TRUE(Running(2));
  env_.server->PushTask(Req("w3", "ping"));
  ASSERT_TRUE(ResultsCached(1));
  EXPECT_EQ(mgr_->QueryResultCache()[0], ResultToJson(Res("w3", 1, "", kTooManyTasks)));
  EXPECT_EQ(runner_.Started("w3"), 0);
  EXPECT_EQ(history_.Records().count("w3"), 0u);
  EXPECT_EQ(mgr_->RunningCount(), 2u);
}

TEST_F(TaskManagerTest, StoppingWhileATaskRunsKeepsSendingUntilItsResultIsOut) {
  Start();
  env_.server->PushTask(Req("s1", "block"));
  ASSERT_TRUE(Running(1));
  ctx_->Cancel();
  ASSERT_TRUE(sink_->WaitFor("pullTask exit with parent cancel", kWait));
  ASSERT_TRUE(sink_->WaitFor("handleHisTasks exit with parent cancel", kWait));
  ASSERT_TRUE(sink_->WaitFor("refreshAgentQueueMetric exit with parent cancel", kWait));

  Cycle(2);  // the send worker and the task's feedback worker
  ASSERT_TRUE(sink_->WaitFor("parent canceled but has running tasks, sendResult continue", kWait));
  EXPECT_FALSE(sink_->Contains("sendResult exit with parent cancel"));

  runner_.Release("s1");
  ASSERT_TRUE(Running(0));
  Cycle(1);
  ASSERT_TRUE(env_.server->WaitForCalls(kTaskReturn, 1, kWait));
  EXPECT_THAT(Returns()[0].results(), ElementsAre(EqProto(Res("s1", 0, "done"))));
  run_.join();
  EXPECT_TRUE(run_status_.ok()) << run_status_;
  EXPECT_TRUE(sink_->Contains("sendResult exit with parent cancel"));
}

TEST_F(TaskManagerTest, StoppingWithoutConnectionWaitsForRunningTasks) {
  Start();
  env_.server->PushTask(Req("s2", "block"));
  ASSERT_TRUE(Running(1));
  env_.conn->SetAvailable(false);
  env_.conn->Disable();
  ctx_->Cancel();
  ASSERT_TRUE(sink_->WaitFor("get upstream conn fail", kWait));
  ASSERT_TRUE(sink_->WaitFor("parent canceled but has running tasks, sendResult continue", kWait));
  env_.conn->SetAvailable(true);
  runner_.Release("s2");
  ASSERT_TRUE(Running(0));
  // The worker sleeps out its cycle, takes the new connection, and sends within the next.
  const int64_t uses = env_.conn->Uses();
  Cycle(1);
  ASSERT_TRUE(testutil::Eventually([&] { return env_.conn->Uses() == uses + 1; }));
  Cycle(1);
  ASSERT_TRUE(env_.server->WaitForCalls(kTaskReturn, 1, kWait));
  EXPECT_THAT(Returns()[0].results(), ElementsAre(EqProto(Res("s2", 0, "done"))));
  run_.join();
}

TEST_F(TaskManagerTest, FeedbackWhileRunningAndAtOnceForShutdown) {
  Start();
  env_.server->PushTask(Req("sd", kShutdownModule));
  ASSERT_TRUE(FeedbackCached(1));
  env_.server->PushTask(Req("long", "block"));
  ASSERT_TRUE(Running(2));
  ASSERT_TRUE(clock_.WaitForWaiters(4, kWait));
  // Both feedback workers report; the send worker, woken too, may take them in one batch or
  // in two cycles.
  clock_.Advance(settings_.feedback_interval);
  const auto delivered = [&] {
    int n = 0;
    for (const remote::TaskIDs& b : env_.server->Requests<remote::TaskIDs>(kTaskFeedback)) {
      n += b.ids_size();
    }
    return n;
  };
  ASSERT_TRUE(testutil::Eventually(
      [&] { return delivered() + CacheSize(mgr_->QueryFeedbackCache()) == 3; }));
  if (delivered() < 3) Cycle(4);
  ASSERT_TRUE(testutil::Eventually([&] { return delivered() == 3; }));
  std::vector<std::string> tids;
  for (const remote::TaskIDs& b : env_.server->Requests<remote::TaskIDs>(kTaskFeedback)) {
    for (const remote::TaskID& id : b.ids()) tids.push_back(id.tid() + "@" + id.id());
  }
  EXPECT_THAT(tids, UnorderedElementsAre("sd@agent-1", "sd@agent-1", "long@agent-1"));
}

TEST_F(TaskManagerTest, FailedReturnIsCountedAndNotRetried) {
  Start();
  env_.server->InjectError(kTaskReturn, grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  env_.server->PushTask(Req("r1", "ping"));
  ASSERT_TRUE(ResultsCached(1));
  Cycle(2);
  ASSERT_TRUE(sink_->WaitFor("Return fail", kWait));
  EXPECT_TRUE(testutil::Eventually([&] { return env_.conn->Current()->fail_count() == 1; }));
  env_.server->PushTask(Req("r2", "ping"));
  ASSERT_TRUE(ResultsCached(1));
  Cycle(2);
  ASSERT_TRUE(env_.server->WaitForCalls(kTaskReturn, 2, kWait));
  EXPECT_THAT(Returns()[1].results(), ElementsAre(EqProto(Res("r2", 0, "ping ok"))));
}

// A proxy above that restarts cuts the calls reaching it after its stop began (CANCELLED), and
// a broken link fails them UNAVAILABLE: neither batch was taken, so it goes out again.
TEST_F(TaskManagerTest, ReturnCutOnTheWayIsSentAgainNextCycle) {
  Start();
  int calls = 0;
  for (grpc::StatusCode code : {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::CANCELLED}) {
    const std::string tid = "cut-" + std::to_string(static_cast<int>(code));
    SCOPED_TRACE(tid);
    env_.server->InjectError(kTaskReturn, grpc::Status(code, "cut"));
    env_.server->PushTask(Req(tid, "ping"));
    ASSERT_TRUE(ResultsCached(1));
    Cycle(2);
    ASSERT_TRUE(env_.server->WaitForCalls(kTaskReturn, ++calls, kWait));
    ASSERT_TRUE(ResultsCached(1)) << "kept for the next cycle";
    Cycle(2);
    ASSERT_TRUE(env_.server->WaitForCalls(kTaskReturn, ++calls, kWait));
    EXPECT_THAT(Returns()[calls - 1].results(), ElementsAre(EqProto(Res(tid, 0, "ping ok"))));
    ASSERT_TRUE(ResultsCached(0));
  }
}

TEST_F(TaskManagerTest, PullWaitsForAgentIdAndReopensLostStreams) {
  SetID("");
  Start(/*wait_pull=*/false);
  ASSERT_TRUE(sink_->WaitFor("agent id not set, wait for next time", kWait));
  EXPECT_EQ(env_.server->OpenPullStreams(), 0);
  SetID(kSelf);
  ASSERT_TRUE(clock_.WaitForWaiters(3, kWait));  // pull, send and metric workers
  clock_.Advance(kRetryWait);
  ASSERT_TRUE(env_.server->WaitForPullStreams(1, kWait));
  EXPECT_EQ(env_.server->Calls(fakeupstream::kTaskPull)[0].Request<remote::AgentID>().id(), kSelf);

  // Ended by the server: counted against the connection, reopened after the retry wait.
  env_.server->EndPullStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "bye"));
  ASSERT_TRUE(sink_->WaitFor("recvTask return error", kWait));
  EXPECT_EQ(env_.conn->Current()->fail_count(), 1);
  ASSERT_TRUE(clock_.WaitForWaiters(3, kWait));
  clock_.Advance(kRetryWait);
  ASSERT_TRUE(testutil::Eventually([&] {
    return env_.server->CallCount(fakeupstream::kTaskPull) == 2 &&
           env_.server->OpenPullStreams() == 1;
  }));

  // A disabled connection ends the stream; the pull moves to the new connection.
  const std::shared_ptr<upstream::ServerConn> old = env_.conn->Current();
  env_.conn->Disable();
  ASSERT_TRUE(testutil::Eventually([&] { return old->user_count() == 0; }));
  EXPECT_EQ(old->fail_count(), 1);
  ASSERT_TRUE(clock_.WaitForWaiters(3, kWait));
  clock_.Advance(kRetryWait);
  ASSERT_TRUE(testutil::Eventually([&] {
    return env_.server->CallCount(fakeupstream::kTaskPull) == 3 &&
           env_.server->OpenPullStreams() == 1;
  }));
  env_.server->PushTask(Req("n1", "ping"));
  ASSERT_TRUE(ResultsCached(1));
}

}  // namespace
}  // namespace zintra::task
