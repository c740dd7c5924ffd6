// Test doubles and the fixture shared by the task manager's tests: a module runner whose
// modules block until released or cancelled, a history in memory, settable child routes, and
// the manager on a fake clock against the fake central server over mutual TLS.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "agent/manager/task/manager.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/zintrasync/event.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/memory_log.h"
#include "test/util/upstream_env.h"

namespace zintra::task::test_support {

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
  utils::Timer::Handle StartCleaning() override { return {}; }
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

inline remote::TaskRequest Req(const std::string& tid, const std::string& module,
                               std::vector<std::string> ids = {kSelf},
                               std::map<std::string, std::string> args = {}) {
  remote::TaskRequest r;
  r.set_tid(tid);
  for (const std::string& id : ids) r.add_ids(id);
  r.set_module(module);
  for (const auto& [k, v] : args) (*r.mutable_args())[k] = v;
  return r;
}

inline remote::TaskResult Res(const std::string& tid, int rc, const std::string& out,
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
    return env_.server->Requests<remote::TaskResults>(fakeupstream::kTaskReturn);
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
  std::shared_ptr<testutil::MemorySink> sink_ = testutil::NewMemoryLogger().first;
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

}  // namespace zintra::task::test_support
