// TaskManager: pulls task requests from the upstream, routes them to this agent or to the
// queues of child connections, runs this agent's tasks through the task modules, and reports
// results and feedback upstream in batches.
//
// Run() runs six workers under one group derived from its context (the send worker on Run()'s
// own thread, the queue metric on the clock's timer, pull on a thread of its own; dispatch and
// start on threads that exist only while requests come, ending after worker_idle without one):
//   - pull: holds one Task.Pull stream on the current connection (reopened after
//     conn_retry_wait when it ends, fails or its connection is disabled) and puts every
//     request into the receive queue (queue_size, waiting at most queue_timeout);
//   - dispatch: splits each request by `ids`: this agent's copy is handed to the start worker
//     (a hand-off without buffer), the other ids are grouped by the child connection that
//     reports them (ChildRoutes) and each group's copy goes into that child's queue;
//   - start: refuses a request beyond max_worker running tasks (result rc 1) and ignores a tid
//     that is running; otherwise starts a task worker of its own. "CancelTask" and "QueryTask"
//     act on other tasks and are neither counted nor listed as running;
//   - send: every return_delay, one Task.Return with every cached result, then one
//     Task.Feedback with every cached feedback, each carrying the batch's highest hop count
//     plus one. A batch whose call was cut or never got through (UNAVAILABLE, CANCELLED: a
//     proxy above that restarts) goes back into the cache for the next cycle; any other
//     failure drops it. When the manager's context ends it goes on sending while tasks are still
//     running, then sends one last cycle and returns; so Run() returns only after the running
//     tasks have ended (or, with no upstream connection left, once none is running);
//   - the history's cleaning worker (TaskHistory::StartCleaning), until the manager's context
//     ends;
//   - queue metric: every metric_interval, the longest child queue into task_send_queue;
//   - on a hot-restart successor (restart_hold), the routing of held child copies.
// A running task has its own context, not derived from Run()'s, so stopping the manager does
// not cancel it. Its task worker and feedback worker run on threads of their own, taken from
// a pool of idle ones (Workers) when possible. While it runs, its feedback enters the cache every
// feedback_interval (and at once for "shutdown"); when its module returns, its history record is
// written, its result enters the cache, and only then does it stop counting as running.
//
// The remote proxy server feeds child agents through AddAgent/DelAgent (one queue per child
// peer address) and passes their results and feedback up with ReturnResult/Feedback.
//
// Thread-safe. The dependencies passed to the constructor must outlive the manager. Run() is
// called at most once. Destroying the manager cancels tasks still running and joins their
// workers; Run() must have returned by then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/manager/task/interfaces.h"
#include "agent/manager/task/module/runner.h"
#include "agent/manager/task/workers.h"
#include "agent/upstream/conn/conn.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"
#include "lib/zintrasync/bounded_queue.h"
#include "lib/zintrasync/context.h"
#include "lib/zintrasync/event.h"
#include "lib/zintrasync/on_demand.h"
#include "nlohmann/json.hpp"
#include "pb/remote/task.grpc.pb.h"

namespace zintra::task {

inline constexpr char kCancelTask[] = "CancelTask";
inline constexpr char kQueryTask[] = "QueryTask";
inline constexpr char kShutdownModule[] = "shutdown";
inline constexpr char kTooManyTasks[] = "too many running tasks, please check the target host";

// The queue of requests waiting for one child agent's pull stream.
using TaskQueue = zintrasync::BoundedQueue<remote::TaskRequest>;

struct Settings {
  size_t queue_size = 100;                               // task.queue_size
  absl::Duration queue_timeout = absl::Seconds(5);       // task.queue_timeout
  size_t max_worker = 200;                               // task.max_worker
  absl::Duration feedback_interval = absl::Seconds(60);  // task.feedback_interval
  absl::Duration return_delay = absl::Seconds(2);        // task.return_delay
  absl::Duration metric_interval = absl::Seconds(3);     // task.metric_interval
  absl::Duration conn_retry_wait = absl::Seconds(5);     // upstream.conn_retry_wait
  // A hot-restart successor's children come back to it over the first moments of its run:
  // for this long after Run() starts, a child's copy of a request that no child connection
  // reports yet is held (at most queue_size of them, the oldest dropped first) and routed as
  // soon as one does. Zero: such copies are dropped at once.
  absl::Duration restart_hold = absl::ZeroDuration();
  // How long the dispatch and start threads stay without a request before they end.
  absl::Duration worker_idle = zintrasync::OnDemandWorker::kDefaultIdleExit;
};

// Gauge setters, each given the current value; unset ones are skipped. result and feedback
// run under the cache locks and must not call back into the manager.
struct Gauges {
  std::function<void(double)> result;      // "task_result_cache"
  std::function<void(double)> feedback;    // "task_feedback_cache"
  std::function<void(double)> recv_queue;  // "task_recv_queue"
  std::function<void(double)> send_queue;  // "task_send_queue"
  std::function<void(double)> exec_queue;  // "task_exec_queue"
  std::function<void(double)> agent;       // "task_agent"
};

class TaskManager {
 public:
  // This agent's identifier, empty while unknown.
  using IdSource = std::function<std::string()>;

  TaskManager(upstream::ConnProvider& up, module::ModuleRunner& runner, TaskHistory& history,
              ChildRoutes& routes, Settings settings, const logger::Logger& log, IdSource get_id,
              Gauges gauges = {}, const utils::Clock& clock = utils::RealClock::Get());
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;
  ~TaskManager();

  // Runs the six workers until `ctx` ends and the send worker has finished (see above).
  // Returns the first worker's error; every worker ends without one on cancellation.
  // `send_until`, when given, ends the dispatch and send workers' run instead of `ctx`: a proxy
  // goes on routing what it received last to its children and sending what they return until
  // its proxy server has stopped, while pulling (and starting its own tasks) ends with `ctx`.
  // A request that arrives as the pull stops is dispatched, not dropped.
  absl::Status Run(const zintrasync::ContextPtr& ctx,
                   const zintrasync::ContextPtr& send_until = nullptr);

  // A queue for the child agent at peer `address`; fails with "%s already exists" while that
  // address has one.
  absl::StatusOr<std::shared_ptr<TaskQueue>> AddAgent(const std::string& address)
      ABSL_LOCKS_EXCLUDED(sq_lock_);
  // Forgets the queue of `address`; requests still in it are dropped.
  void DelAgent(const std::string& address) ABSL_LOCKS_EXCLUDED(sq_lock_);
  // Adds results (in their order) or feedback to the caches for the next send cycle; `ttl` is
  // the hop count they arrived with (0 for this agent's own).
  void ReturnResult(const remote::TaskResults& results, int64_t ttl) ABSL_LOCKS_EXCLUDED(rc_lock_);
  void Feedback(const remote::TaskIDs& ids, int64_t ttl) ABSL_LOCKS_EXCLUDED(fc_lock_);

  // Query answers (lists answer JSON null when empty). QueryTask: the history record of
  // `tid`, else the running task's record; errors "tid required" and "task not found".
  absl::StatusOr<nlohmann::json> QueryTask(const std::string& tid) ABSL_LOCKS_EXCLUDED(exec_lock_);
  nlohmann::json QueryRunning() const ABSL_LOCKS_EXCLUDED(exec_lock_);
  nlohmann::json QueryAgents() const ABSL_LOCKS_EXCLUDED(sq_lock_);
  nlohmann::json QueryResultCache() const ABSL_LOCKS_EXCLUDED(rc_lock_);
  nlohmann::json QueryFeedbackCache() const ABSL_LOCKS_EXCLUDED(fc_lock_);

  // Ordinary tasks running now.
  size_t RunningCount() const ABSL_LOCKS_EXCLUDED(exec_lock_);

 private:
  // One task of this agent, shared by its task worker and (while listed) execTasks.
  struct Task {
    remote::TaskRequest req;     // this agent's copy
    remote::TaskResult res;      // set by the task worker only
    std::string id;              // this agent's id, req.ids(0)
    zintrasync::ContextPtr ctx;  // the task's own; cancelled by CancelTask or when finished
    zintrasync::Event finished;
    zintrasync::Event feedback_done;  // fired by the feedback worker as it returns
    absl::Time start_time;
  };

  // A value that several workers raise and lower, published through one gauge setter.
  class Level {
   public:
    explicit Level(const std::function<void(double)>& set) : set_(set) {}
    void Add(int64_t d) ABSL_LOCKS_EXCLUDED(mu_);

   private:
    const std::function<void(double)>& set_;
    absl::Mutex mu_;
    int64_t v_ ABSL_GUARDED_BY(mu_) = 0;
  };

  // Workers (manager.cc).
  absl::Status PullTask(const zintrasync::ContextPtr& ctx);
  absl::Status RecvTask(const zintrasync::ContextPtr& stream_ctx, const upstream::ConnUse& use,
                        const std::string& id);
  // Dispatches what the receive queue holds, while `ctx` lasts; once Run()'s own context has
  // ended (the start worker with it), this agent's own copies are dropped.
  void DispatchTask(const zintrasync::ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(run_lock_);
  void PushExecTask(const remote::TaskRequest& req, const std::string& id);
  void PushSendTask(const remote::TaskRequest& req, const std::vector<std::string>& children)
      ABSL_LOCKS_EXCLUDED(sq_lock_, hold_lock_);
  // Puts the copies for `children` into their connections' queues; the ids no connection
  // reports are returned.
  std::vector<std::string> RouteToChildren(const remote::TaskRequest& req,
                                           const std::vector<std::string>& children)
      ABSL_LOCKS_EXCLUDED(sq_lock_);
  // Holds the copy of `req` for `ids` while the restart hold lasts; false when it is over.
  bool Hold(const remote::TaskRequest& req, std::vector<std::string> ids)
      ABSL_LOCKS_EXCLUDED(hold_lock_);
  // Routes the held copies every hold poll until the hold is over, then drops the rest.
  absl::Status RouteHeld(const zintrasync::ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(hold_lock_);
  // Starts what the exec queue holds.
  void StartTask(const zintrasync::ContextPtr& ctx);
  void Start(remote::TaskRequest req) ABSL_LOCKS_EXCLUDED(exec_lock_);
  // One pass of the queue metric; on the clock's timer.
  void RefreshAgentQueueMetric() ABSL_LOCKS_EXCLUDED(sq_lock_);

  // Task workers (task.cc).
  void RunTask(const std::shared_ptr<Task>& task);
  void AutoFeedback(const Task& task);
  void SendFeedback(const std::string& tid, const std::string& id);
  // Ends `task`; with `feedback`, after its feedback worker has returned.
  void Finish(Task& task, bool feedback = false) ABSL_LOCKS_EXCLUDED(exec_lock_);
  void RunCancel(const Task& task) ABSL_LOCKS_EXCLUDED(exec_lock_);
  void RunQuery(const Task& task) ABSL_LOCKS_EXCLUDED(exec_lock_);
  void AddResult(remote::TaskResult res) ABSL_LOCKS_EXCLUDED(rc_lock_);

  // Send worker (send.cc).
  absl::Status SendResult(const zintrasync::ContextPtr& ctx);
  // Sends every return_delay on `use` until it is disabled (false) or the worker is to end
  // (true).
  bool SendCycles(const zintrasync::ContextPtr& ctx, const zintrasync::ContextPtr& send_ctx,
                  const upstream::ConnUse& use);
  void SendOnce(const upstream::ConnUse& use, remote::Task::StubInterface& stub)
      ABSL_LOCKS_EXCLUDED(rc_lock_, fc_lock_);

  upstream::ConnProvider& up_;    // not owned
  module::ModuleRunner& runner_;  // not owned
  TaskHistory& history_;          // not owned
  ChildRoutes& routes_;           // not owned
  const Settings settings_;
  const logger::Logger& log_;  // not owned
  const IdSource get_id_;
  const Gauges gauges_;
  const utils::Clock& clock_;  // not owned

  TaskQueue recv_queue_;  // recvQueue: pull -> dispatch
  TaskQueue exec_queue_;  // execQueue: dispatch -> start, a hand-off
  Level recv_level_{gauges_.recv_queue};
  Level exec_level_{gauges_.exec_queue};

  mutable absl::Mutex sq_lock_;  // sqLock: guards send_queue_
  std::map<std::string, std::shared_ptr<TaskQueue>> send_queue_ ABSL_GUARDED_BY(sq_lock_);

  struct HeldCopy {
    remote::TaskRequest req;
    std::vector<std::string> ids;
  };
  absl::Mutex hold_lock_;  // guards the restart hold
  absl::Time hold_until_ ABSL_GUARDED_BY(hold_lock_) = absl::InfinitePast();
  std::deque<HeldCopy> held_ ABSL_GUARDED_BY(hold_lock_);

  mutable absl::Mutex exec_lock_;  // execLock: guards exec_tasks_
  std::map<std::string, std::shared_ptr<Task>> exec_tasks_ ABSL_GUARDED_BY(exec_lock_);

  mutable absl::Mutex rc_lock_;  // rcLock: guards the result cache and its hop count
  remote::TaskResults results_ ABSL_GUARDED_BY(rc_lock_);
  int64_t result_ttl_ ABSL_GUARDED_BY(rc_lock_) = 0;

  mutable absl::Mutex fc_lock_;  // fcLock: guards the feedback cache and its hop count
  remote::TaskIDs feedback_ids_ ABSL_GUARDED_BY(fc_lock_);
  int64_t feedback_ttl_ ABSL_GUARDED_BY(fc_lock_) = 0;

  // Last but for the two below: its threads use every member above, and the destructor joins
  // them first.
  Workers workers_;

  absl::Mutex run_lock_;
  zintrasync::ContextPtr run_ctx_ ABSL_GUARDED_BY(run_lock_);  // Run()'s group context
  // Run() stops both before it returns.
  zintrasync::OnDemandWorker dispatcher_;  // recv_queue_ -> exec_queue_ and the child queues
  zintrasync::OnDemandWorker starter_;     // exec_queue_ -> task workers
};

}  // namespace zintra::task
