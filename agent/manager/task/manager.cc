#include "agent/manager/task/manager.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "absl/strings/str_format.h"
#include "grpcpp/client_context.h"
#include "lib/grpcutils/context.h"
#include "lib/grpcutils/error.h"
#include "lib/utils/timer.h"
#include "lib/zintrasync/signal.h"
#include "lib/zintrasync/worker_group.h"

namespace zintra::task {
namespace {

void SetGauge(const std::function<void(double)>& g, double v) {
  if (g) g(v);
}

// A copy of `req` for the agents `ids`.
remote::TaskRequest CopyFor(const remote::TaskRequest& req, const std::vector<std::string>& ids) {
  remote::TaskRequest out;
  out.set_tid(req.tid());
  for (const std::string& id : ids) out.add_ids(id);
  out.set_module(req.module());
  *out.mutable_args() = req.args();
  return out;
}

}  // namespace

void TaskManager::Level::Add(int64_t d) {
  absl::MutexLock lock(&mu_);
  v_ += d;
  SetGauge(set_, static_cast<double>(v_));
}

TaskManager::TaskManager(upstream::ConnProvider& up, module::ModuleRunner& runner,
                         TaskHistory& history, ChildRoutes& routes, Settings settings,
                         const logger::Logger& log, IdSource get_id, Gauges gauges,
                         const utils::Clock& clock)
    : up_(up),
      runner_(runner),
      history_(history),
      routes_(routes),
      settings_(std::move(settings)),
      log_(log),
      get_id_(std::move(get_id)),
      gauges_(std::move(gauges)),
      clock_(clock),
      recv_queue_(settings_.queue_size),
      exec_queue_(0),
      dispatcher_(
          "task-dispatch", &recv_queue_.Readable(),
          [this](const zintrasync::ContextPtr& c) { DispatchTask(c); }, settings_.worker_idle),
      starter_(
          "task-start", &exec_queue_.Readable(),
          [this](const zintrasync::ContextPtr& c) { StartTask(c); }, settings_.worker_idle) {
  log_.Info("init TaskManager");
}

TaskManager::~TaskManager() {
  std::vector<zintrasync::ContextPtr> running;
  {
    absl::MutexLock lock(&exec_lock_);
    for (const auto& [tid, t] : exec_tasks_) running.push_back(t->ctx);
  }
  for (const zintrasync::ContextPtr& c : running) c->Cancel();
  workers_.JoinAll();
}

absl::Status TaskManager::Run(const zintrasync::ContextPtr& ctx,
                              const zintrasync::ContextPtr& send_until) {
  log_.Info("run TaskManager");
  zintrasync::WorkerGroup group(ctx);
  {
    absl::MutexLock lock(&run_lock_);
    run_ctx_ = group.ctx();
  }
  // With `send_until` dispatch outlives the pull too: what arrived last still reaches the
  // children's queues, which the proxy server writes out before it stops.
  const zintrasync::ContextPtr& dispatch_until = send_until ? send_until : group.ctx();
  starter_.Start(group.ctx());
  dispatcher_.Start(dispatch_until);
  const zintrasync::Context::CallbackRegistration stop_start =
      group.ctx()->OnCancel([this] { log_.Info("startTask exit with parent cancel"); });
  const zintrasync::Context::CallbackRegistration stop_dispatch =
      dispatch_until->OnCancel([this] { log_.Info("dispatchTask exit with parent cancel"); });
  group.Go("task-pull", [this](const zintrasync::ContextPtr& c) { return PullTask(c); });
  if (settings_.restart_hold > absl::ZeroDuration()) {
    {
      absl::MutexLock lock(&hold_lock_);
      hold_until_ = clock_.Now() + settings_.restart_hold;
    }
    group.Go("task-hold", [this](const zintrasync::ContextPtr& c) { return RouteHeld(c); });
  }
  // The metric only reads the queue sizes and the history's cleaning works on its directory
  // alone: the clock's timer runs both, and they stop as soon as the run context ends, while
  // the send worker (on this thread) may go on for running tasks.
  utils::Timer::Handle cleaner = history_.StartCleaning();
  log_.Info("run refreshAgentQueueMetric");
  utils::Timer::Handle metric =
      clock_.timer().Every(settings_.metric_interval, [this] { RefreshAgentQueueMetric(); });
  const zintrasync::Context::CallbackRegistration stop_timed = group.ctx()->OnCancel([&] {
    cleaner.Cancel();
    log_.Info("handleHisTasks exit with parent cancel");
    metric.Cancel();
    log_.Info("refreshAgentQueueMetric exit with parent cancel");
  });
  // With `send_until` the send worker outlives the others (they never fail, so nothing else
  // has to end it).
  const absl::Status st = group.RunAndWait([this, send_until](const zintrasync::ContextPtr& c) {
    return SendResult(send_until ? send_until : c);
  });
  // Both ended with their contexts, which have ended by now; this joins their threads.
  starter_.Stop();
  dispatcher_.Stop();
  return st;
}

absl::Status TaskManager::PullTask(const zintrasync::ContextPtr& ctx) {
  for (bool first = true;; first = false) {
    if (!first &&
        clock_.WaitFor(settings_.conn_retry_wait, {&ctx->Done()}) != zintrasync::kWaitTimeout) {
      break;
    }
    if (ctx->IsDone()) break;
    const std::string id = get_id_();
    if (id.empty()) {
      log_.Error("agent id not set, wait for next time");
      continue;
    }
    absl::StatusOr<upstream::ConnUse> use = up_.GetConn();
    if (!use.ok()) {
      log_.Error("get upstream conn fail", {{"error", use.status()}});
      continue;
    }
    const zintrasync::ContextPtr stream_ctx = zintrasync::Context::WithCancel(ctx);
    // Ends the stream when the connection is disabled; the stream context also ends with the
    // worker's context, and ending it here ends the watcher.
    std::thread watcher([&stream_ctx, &use] {
      zintrasync::WaitAny(absl::InfiniteDuration(),
                          {&stream_ctx->Done(), &use->server_conn->NotifyDisabled()});
      stream_ctx->Cancel();
    });
    const absl::Status st = RecvTask(stream_ctx, *use, id);
    if (!st.ok()) {
      // A stream we cut ourselves (stop, or a connection already disabled) is no failure of
      // the connection.
      if (!stream_ctx->IsDone()) use->server_conn->FailAdd(st);
      log_.Error("recvTask return error", {{"error", st}});
    }
    stream_ctx->Cancel();
    watcher.join();
    use->server_conn->UserDone();
  }
  log_.Info("pullTask exit with parent cancel");
  return absl::OkStatus();
}

absl::Status TaskManager::RecvTask(const zintrasync::ContextPtr& stream_ctx,
                                   const upstream::ConnUse& use, const std::string& id) {
  std::unique_ptr<remote::Task::Stub> stub = remote::Task::NewStub(use.conn);
  grpc::ClientContext cc;
  const zintrasync::Context::CallbackRegistration bound = grpcutils::BindContext(stream_ctx, &cc);
  remote::AgentID req;
  req.set_id(id);
  std::unique_ptr<grpc::ClientReader<remote::TaskRequest>> reader = stub->Pull(&cc, req);
  log_.Info("start to recv task from server");
  while (true) {
    remote::TaskRequest task;
    if (!reader->Read(&task)) {
      const grpc::Status st = reader->Finish();
      log_.Info("stop recv task from server");
      // The stream has no natural end: an orderly close by the upstream is a failure too.
      if (st.ok()) return absl::UnavailableError("task stream closed by the server");
      return grpcutils::ToAbslStatus(st);
    }
    if (stream_ctx->IsDone()) {
      log_.Info("stop recv task from server");
      // The binding has cancelled the call; drain it so that it can be finished. What had
      // already arrived is still dispatched: on a proxy the dispatch worker outlives the pull,
      // and the upstream, which wrote it, will not send it again.
      do {
        recv_level_.Add(1);
        if (!recv_queue_.Put(std::move(task), absl::ZeroDuration())) recv_level_.Add(-1);
      } while (reader->Read(&task));
      dispatcher_.Notify();
      reader->Finish().IgnoreError();
      return absl::OkStatus();
    }
    log_.Info("recv new task", {{"task", task.ShortDebugString()}});
    const std::string tid = task.tid();
    // Counted before the put, so that dispatch never lowers the gauge below zero.
    recv_level_.Add(1);
    if (!recv_queue_.Put(std::move(task), settings_.queue_timeout)) {
      recv_level_.Add(-1);
      log_.Error("push task timeout", {{"tid", tid}});
    }
    dispatcher_.Notify();
  }
}

void TaskManager::DispatchTask(const zintrasync::ContextPtr& ctx) {
  zintrasync::ContextPtr run_ctx;
  {
    absl::MutexLock lock(&run_lock_);
    run_ctx = run_ctx_;
  }
  while (!ctx->IsDone()) {
    std::optional<remote::TaskRequest> req = recv_queue_.TryTake();
    if (!req) break;
    recv_level_.Add(-1);
    const std::string my_id = get_id_();
    std::vector<std::string> children;
    for (const std::string& id : req->ids()) {
      if (!my_id.empty() && id == my_id) {
        // The start worker has stopped with the manager's context.
        if (run_ctx->IsDone()) continue;
        log_.Debug("recv my task, push to exec queue");
        PushExecTask(*req, id);
      } else {
        children.push_back(id);
      }
    }
    if (!children.empty()) {
      log_.Debug("recv children task, push to send queue");
      PushSendTask(*req, children);
    }
  }
}

void TaskManager::PushExecTask(const remote::TaskRequest& req, const std::string& id) {
  exec_level_.Add(1);
  // A hand-off is not visible to the start worker before the put waits for it.
  const zintrasync::OnDemandWorker::Keep start = starter_.KeepAlive();
  if (!exec_queue_.Put(CopyFor(req, {id}), settings_.queue_timeout)) {
    exec_level_.Add(-1);
    log_.Error("push task to execQueue timeout");
  }
}

void TaskManager::PushSendTask(const remote::TaskRequest& req,
                               const std::vector<std::string>& children) {
  std::vector<std::string> unrouted = RouteToChildren(req, children);
  const size_t n = unrouted.size();
  if (n > 0 && Hold(req, std::move(unrouted))) {
    log_.Info("hold children task, no route yet", {{"tid", req.tid()}, {"count", n}});
  }
}

std::vector<std::string> TaskManager::RouteToChildren(const remote::TaskRequest& req,
                                                      const std::vector<std::string>& children) {
  // The routes come from another manager: read before taking any lock of ours.
  const std::map<std::string, std::vector<std::string>> routes = routes_.GetConnAgentIDs();
  std::map<std::string, std::string> addr_of;  // agent id -> child peer address
  std::map<std::string, std::shared_ptr<TaskQueue>> queues;
  {
    absl::ReaderMutexLock lock(&sq_lock_);
    for (const auto& [addr, q] : send_queue_) {
      auto r = routes.find(addr);
      if (r == routes.end()) continue;
      for (const std::string& id : r->second) addr_of[id] = addr;
      queues[addr] = q;
    }
  }
  std::map<std::string, std::vector<std::string>> groups;
  std::vector<std::string> unrouted;
  for (const std::string& id : children) {
    auto a = addr_of.find(id);
    if (a != addr_of.end()) {
      groups[a->second].push_back(id);
    } else {
      unrouted.push_back(id);
    }
  }
  for (const auto& [addr, ids] : groups) {
    if (!queues[addr]->Put(CopyFor(req, ids), settings_.queue_timeout)) {
      log_.Error("push task to sendQueue timeout");
    }
  }
  return unrouted;
}

bool TaskManager::Hold(const remote::TaskRequest& req, std::vector<std::string> ids) {
  absl::MutexLock lock(&hold_lock_);
  if (clock_.Now() >= hold_until_) return false;
  if (settings_.queue_size == 0) return false;
  while (held_.size() >= settings_.queue_size) held_.pop_front();
  held_.push_back({req, std::move(ids)});
  return true;
}

absl::Status TaskManager::RouteHeld(const zintrasync::ContextPtr& ctx) {
  // Children come back after their own retry wait; a tenth of a second costs them little.
  constexpr absl::Duration kHoldPoll = absl::Milliseconds(100);
  size_t dropped = 0;  // copies whose hold ended before their child came back
  while (true) {
    {
      absl::MutexLock lock(&hold_lock_);
      if (clock_.Now() >= hold_until_) break;
    }
    if (clock_.WaitFor(kHoldPoll, {&ctx->Done()}) != zintrasync::kWaitTimeout) break;
    std::deque<HeldCopy> batch;
    {
      absl::MutexLock lock(&hold_lock_);
      batch.swap(held_);
    }
    for (HeldCopy& h : batch) {
      std::vector<std::string> left = RouteToChildren(h.req, h.ids);
      if (!left.empty() && !Hold(h.req, std::move(left))) ++dropped;
    }
  }
  {
    absl::MutexLock lock(&hold_lock_);
    dropped += held_.size();
    held_.clear();
    hold_until_ = absl::InfinitePast();
  }
  if (dropped > 0) log_.Warn("drop held children task, no route", {{"count", dropped}});
  return absl::OkStatus();
}

void TaskManager::StartTask(const zintrasync::ContextPtr& ctx) {
  while (!ctx->IsDone()) {
    std::optional<remote::TaskRequest> req = exec_queue_.TryTake();
    if (!req) break;
    exec_level_.Add(-1);
    Start(std::move(*req));
  }
}

void TaskManager::Start(remote::TaskRequest req) {
  auto task = std::make_shared<Task>();
  task->id = req.ids_size() > 0 ? req.ids(0) : std::string();
  task->req = std::move(req);
  task->ctx = zintrasync::Context::WithCancel(zintrasync::Context::Background());
  task->start_time = clock_.Now();
  const std::string& tid = task->req.tid();
  const bool special = task->req.module() == kCancelTask || task->req.module() == kQueryTask;
  if (!special) {
    bool too_many = false;
    bool running = false;
    {
      absl::MutexLock lock(&exec_lock_);
      if (exec_tasks_.size() >= settings_.max_worker) {
        too_many = true;
      } else if (exec_tasks_.count(tid) > 0) {
        running = true;
      } else {
        exec_tasks_.emplace(tid, task);
      }
    }
    if (too_many) {
      log_.Error(kTooManyTasks);
      remote::TaskResult res;
      res.set_tid(tid);
      res.set_id(task->id);
      res.set_rc(1);
      res.set_err(kTooManyTasks);
      AddResult(std::move(res));
      return;
    }
    if (running) {
      log_.Info("recvived tid is running, ignore", {{"tid", tid}});
      return;
    }
  }
  const absl::Status st = workers_.Go([this, task] { RunTask(task); });
  if (!st.ok()) {
    // The task cannot run: it ends at once, reported like any other failed task.
    log_.Error("start task fail", {{"tid", tid}, {"error", st}});
    task->res.set_tid(tid);
    task->res.set_id(task->id);
    task->res.set_rc(1);
    task->res.set_err(std::string(st.message()));
    Finish(*task);
  }
}

void TaskManager::RefreshAgentQueueMetric() {
  {
    std::string agent;
    size_t longest = 0;
    {
      absl::ReaderMutexLock lock(&sq_lock_);
      bool first = true;
      for (const auto& [addr, q] : send_queue_) {
        const size_t n = q->size();
        if (first || n > longest) {
          first = false;
          agent = addr;
          longest = n;
        }
      }
    }
    SetGauge(gauges_.send_queue, static_cast<double>(longest));
    if (longest >= 1) log_.Info("max send queue", {{"agent", agent}, {"len", longest}});
  }
}

absl::StatusOr<std::shared_ptr<TaskQueue>> TaskManager::AddAgent(const std::string& address) {
  absl::WriterMutexLock lock(&sq_lock_);
  if (send_queue_.count(address) > 0) {
    return absl::AlreadyExistsError(absl::StrFormat("%s already exists", address));
  }
  auto q = std::make_shared<TaskQueue>(settings_.queue_size);
  send_queue_.emplace(address, q);
  SetGauge(gauges_.agent, static_cast<double>(send_queue_.size()));
  return q;
}

void TaskManager::DelAgent(const std::string& address) {
  absl::WriterMutexLock lock(&sq_lock_);
  // The gauge counts the queues, so forgetting an unknown address leaves it as it is.
  if (send_queue_.erase(address) == 0) return;
  SetGauge(gauges_.agent, static_cast<double>(send_queue_.size()));
}

void TaskManager::ReturnResult(const remote::TaskResults& results, int64_t ttl) {
  absl::MutexLock lock(&rc_lock_);
  results_.mutable_results()->MergeFrom(results.results());
  result_ttl_ = std::max(result_ttl_, ttl);
  SetGauge(gauges_.result, static_cast<double>(results_.results_size()));
}

void TaskManager::AddResult(remote::TaskResult res) {
  absl::MutexLock lock(&rc_lock_);
  *results_.add_results() = std::move(res);
  SetGauge(gauges_.result, static_cast<double>(results_.results_size()));
}

void TaskManager::Feedback(const remote::TaskIDs& ids, int64_t ttl) {
  absl::MutexLock lock(&fc_lock_);
  feedback_ids_.mutable_ids()->MergeFrom(ids.ids());
  feedback_ttl_ = std::max(feedback_ttl_, ttl);
  SetGauge(gauges_.feedback, static_cast<double>(feedback_ids_.ids_size()));
}

size_t TaskManager::RunningCount() const {
  absl::MutexLock lock(&exec_lock_);
  return exec_tasks_.size();
}

}  // namespace zintra::task
