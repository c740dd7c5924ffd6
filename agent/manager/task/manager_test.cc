#include "agent/manager/task/manager.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "agent/manager/task/record.h"
#include "agent/manager/task/setup.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/http/testing.h"
#include "lib/logger/test_sink.h"
#include "lib/query/query.h"
#include "lib/zintrasync/event.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/upstream_env.h"

namespace zintra::task {
namespace {

using fakeupstream::kTaskFeedback;
using fakeupstream::kTaskReturn;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr char kSelf[] = "agent-1";
constexpr absl::Duration kReturnDelay = absl::Seconds(1);
constexpr absl::Duration kRetryWait = absl::Seconds(5);
constexpr absl::Duration kWait = absl::Seconds(10);

// Modules: "ping" answers "ping ok" at once; "block" and "shutdown" run until released (out
// "done") or cancelled (rc -1, as the shell module reports a killed command); anything else is
// unknown.
class FakeRunner final : public module::ModuleRunner {
 public:
  absl::StatusOr<remote::TaskResult> RunModule(const zintrasync::ContextPtr& ctx,
                                               const remote::TaskRequest& req) override {
    std::shared_ptr<zintrasync::Event> release;
    {
      absl::MutexLock lock(&mu_);
      started_.push_back(req);
      std::shared_ptr<zintrasync::Event>& e = release_[req.tid()];
      if (e == nullptr) e = std::make_shared<zintrasync::Event>();
      if (release_all_) e->Fire();
      release = e;
    }
    remote::TaskResult res;
    if (req.module() == "ping") {
      res.set_out("ping ok");
      return res;
    }
    if (req.module() != "block" && req.module() != kShutdownModule) {
      return absl::NotFoundError(absl::StrFormat("module %s not found", req.module()));
    }
    if (zintrasync::WaitAny(absl::InfiniteDuration(), {&ctx->Done(), &release->Done()}) == 0) {
      res.set_rc(-1);
      res.set_err("signal: killed (task is canceled)");
    } else {
      res.set_out("done");
    }
    absl::MutexLock lock(&mu_);
    release_.erase(req.tid());
    return res;
  }

  void Release(const std::string& tid) {
    absl::MutexLock lock(&mu_);
    std::shared_ptr<zintrasync::Event>& e = release_[tid];
    if (e == nullptr) e = std::make_shared<zintrasync::Event>();
    e->Fire();
  }
  void ReleaseAll() {
    absl::MutexLock lock(&mu_);
    release_all_ = true;
    for (auto& [tid, e] : release_) e->Fire();
  }
  int Started(const std::string& tid) const {
    absl::MutexLock lock(&mu_);
    int n = 0;
    for (const remote::TaskRequest& r : started_) n += r.tid() == tid ? 1 : 0;
    return n;
  }
  std::vector<remote::TaskRequest> Requests() const {
    absl::MutexLock lock(&mu_);
    return started_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<remote::TaskRequest> started_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<zintrasync::Event>> release_ ABSL_GUARDED_BY(mu_);
  bool release_all_ ABSL_GUARDED_BY(mu_) = false;
};

class FakeHistory final : public TaskHistory {
 public:
  absl::Status AddHisTask(const HistoryTask& task) override {
    absl::MutexLock lock(&mu_);
    records_[task.request.tid()] = task;
    return absl::OkStatus();
  }
  absl::StatusOr<HistoryTask> QueryHisTask(const std::string& tid) override {
    absl::MutexLock lock(&mu_);
    auto it = records_.find(tid);
    if (it == records_.end()) {
      return absl::NotFoundError("read history task file fail: no such file or directory");
    }
    return it->second;
  }
  absl::Status HandleHisTasks(const zintrasync::ContextPtr& ctx) override {
    ctx->Done().Wait();
    return absl::OkStatus();
  }
  std::map<std::string, HistoryTask> Records() const {
    absl::MutexLock lock(&mu_);
    return records_;
  }

 private:
  mutable absl::Mutex mu_;
  std::map<std::string, HistoryTask> records_ ABSL_GUARDED_BY(mu_);
};

class FakeRoutes final : public ChildRoutes {
 public:
  std::map<std::string, std::vector<std::string>> GetConnAgentIDs() override {
    absl::MutexLock lock(&mu_);
    return routes_;
  }
  void Set(std::map<std::string, std::vector<std::string>> r) {
    absl::MutexLock lock(&mu_);
    routes_ = std::move(r);
  }

 private:
  absl::Mutex mu_;
  std::map<std::string, std::vector<std::string>> routes_ ABSL_GUARDED_BY(mu_);
};

remote::TaskRequest Req(const std::string& tid, const std::string& module,
                        std::vector<std::string> ids = {kSelf},
                        std::map<std::string, std::string> args = {}) {
  remote::TaskRequest r;
  r.set_tid(tid);
  for (const std::string& id : ids) r.add_ids(id);
  r.set_module(module);
  for (const auto& [k, v] : args) (*r.mutable_args())[k] = v;
  return r;
}

remote::TaskResult Res(const std::string& tid, int rc, const std::string& out,
                       const std::string& err = "") {
  remote::TaskResult r;
  r.set_tid(tid);
  r.set_id(kSelf);
  r.set_rc(rc);
  r.set_out(out);
  r.set_err(err);
  return r;
}

MATCHER_P(EqProto, want, "") { return arg.SerializeAsString() == want.SerializeAsString(); }

// The manager on the fake clock against the fake central server. The fake clock moves only
// when a test says so: metric and feedback intervals are far longer than the send cycle, so
// advancing by one return_delay runs exactly one send cycle.
class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testutil::StartUpstream();
    ASSERT_NE(env_.server, nullptr);
    settings_.queue_timeout = absl::Seconds(1);
    settings_.max_worker = 3;
    settings_.return_delay = kReturnDelay;
    settings_.conn_retry_wait = kRetryWait;
    settings_.feedback_interval = absl::Hours(2);
    settings_.metric_interval = absl::Hours(3);
    SetID(kSelf);
  }

  void TearDown() override {
    runner_.ReleaseAll();
    Stop();
    mgr_.reset();
  }

  void SetID(const std::string& id) {
    absl::MutexLock lock(&id_mu_);
    id_ = id;
  }

  // Starts Run(); with `wait_pull`, returns once the pull stream is open.
  void Start(bool wait_pull = true) {
    Gauges g;
    g.agent = [this](double v) { agent_gauge_ = v; };
    g.result = [this](double v) { result_gauge_ = v; };
    g.send_queue = [this](double v) { send_queue_gauge_ = v; };
    mgr_ = std::make_unique<TaskManager>(
        *env_.conn, runner_, history_, routes_, settings_, *log_,
        [this] {
          absl::MutexLock lock(&id_mu_);
          return id_;
        },
        g, clock_);
    ctx_ = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    run_ = std::thread([this] {
      run_status_ = mgr_->Run(ctx_);
      run_done_ = true;
    });
    if (wait_pull) {
      ASSERT_TRUE(env_.server->WaitForPullStreams(1, kWait));
    }
  }

  // Cancels Run() and moves the clock on until the send worker has seen it.
  void Stop() {
    if (ctx_ != nullptr) ctx_->Cancel();
    if (!run_.joinable()) return;
    EXPECT_TRUE(testutil::Eventually([&] {
      clock_.Advance(kReturnDelay);
      return run_done_.load();
    }));
    run_.join();
  }

  // One send cycle, once `parked` threads (send worker, metric worker, one feedback worker per
  // running task) wait on the clock. The caller then observes the cycle's effect before the
  // next one, so that the send worker has left its previous wait.
  void Cycle(int parked) {
    ASSERT_TRUE(clock_.WaitForWaiters(parked, kWait)) << clock_.Waiters() << " parked";
    clock_.Advance(kReturnDelay);
  }

  std::vector<remote::TaskResults> Returns() const {
    return env_.server->Requests<remote::TaskResults>(kTaskReturn);
  }
  int CacheSize(const nlohmann::json& j) { return j.is_null() ? 0 : static_cast<int>(j.size()); }
  bool ResultsCached(int n) {
    return testutil::Eventually([&] { return CacheSize(mgr_->QueryResultCache()) == n; });
  }
  bool FeedbackCached(int n) {
    return testutil::Eventually([&] { return CacheSize(mgr_->QueryFeedbackCache()) == n; });
  }
  bool Running(size_t n) {
    return testutil::Eventually([&] { return mgr_->RunningCount() == n; });
  }

  testutil::UpstreamEnv env_;
  testutil::FakeClock clock_;
  FakeRunner runner_;
  FakeHistory history_;
  FakeRoutes routes_;
  Settings settings_;
  std::shared_ptr<logger::MemorySink> sink_ = logger::NewMemoryLogger().first;
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(sink_, false);
  absl::Mutex id_mu_;
  std::string id_ ABSL_GUARDED_BY(id_mu_);
  std::atomic<double> agent_gauge_{-1};
  std::atomic<double> result_gauge_{-1};
  std::atomic<double> send_queue_gauge_{-1};
  std::unique_ptr<TaskManager> mgr_;
  zintrasync::ContextPtr ctx_;
  std::thread run_;
  std::atomic<bool> run_done_{false};
  absl::Status run_status_;
};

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

TEST_F(TaskManagerTest, StoppingWhileATaskRunsKeepsSendingUntilItsResultIsOut) {
  Start();
  env_.server->PushTask(Req("s1", "block"));
  ASSERT_TRUE(Running(1));
  ctx_->Cancel();
  ASSERT_TRUE(sink_->WaitFor("pullTask exit with parent cancel", kWait));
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
    http::Request req = http::MakeRequest("GET", target);
    http::RecordingWriter w;
    query::QueryHandler()(req, w);
    return w;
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
    const http::RecordingWriter w = get(c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
  query::ResetForTest();
}

}  // namespace
}  // namespace zintra::task
