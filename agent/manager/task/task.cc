// The worker of one task of this agent: runs its module (or acts on another task for
// "CancelTask" and "QueryTask"), reports feedback while it runs, and finishes it.
#include <utility>

#include "agent/manager/task/manager.h"

namespace zintra::task {
namespace {

// The tid argument of a special task, empty when missing.
std::string TargetTid(const remote::TaskRequest& req) {
  auto it = req.args().find("tid");
  return it == req.args().end() ? std::string() : it->second;
}

}  // namespace

void TaskManager::RunTask(const std::shared_ptr<Task>& task) {
  Task& t = *task;
  log_.Info("start to run task now", {{"task", t.req.ShortDebugString()}});
  const std::string& module = t.req.module();
  bool feedback = false;
  if (module == kQueryTask) {
    RunQuery(t);
  } else if (module == kCancelTask) {
    RunCancel(t);
  } else {
    const absl::Status st = workers_.Go([this, task] {
      AutoFeedback(*task);
      task->feedback_done.Fire();
    });
    // Without it the task still runs and reports its result; only progress reports are missing.
    if (!st.ok()) log_.Error("start feedback worker fail", {{"tid", t.req.tid()}, {"error", st}});
    feedback = st.ok();
    absl::StatusOr<remote::TaskResult> res = runner_.RunModule(t.ctx, t.req);
    if (res.ok()) {
      t.res = std::move(*res);
    } else {
      t.res.set_rc(1);
      t.res.set_err(std::string(res.status().message()));
    }
    t.res.set_tid(t.req.tid());
    t.res.set_id(t.id);
  }
  Finish(t, feedback);
}

void TaskManager::AutoFeedback(const Task& task) {
  // The machine may go down before the first interval ends.
  if (task.req.module() == kShutdownModule) SendFeedback(task.req.tid(), task.id);
  while (clock_.WaitFor(settings_.feedback_interval, {&task.finished.Done()}) ==
         zintrasync::kWaitTimeout) {
    SendFeedback(task.req.tid(), task.id);
  }
}

void TaskManager::SendFeedback(const std::string& tid, const std::string& id) {
  log_.Debug("feedback", {{"tid", tid}});
  remote::TaskIDs ids;
  remote::TaskID* one = ids.add_ids();
  one->set_tid(tid);
  one->set_id(id);
  Feedback(ids, 0);
}

void TaskManager::Finish(Task& task, bool feedback) {
  const std::string& tid = task.req.tid();
  log_.Info("task finished", {{"tid", tid}});
  task.ctx->Cancel();
  task.finished.Fire();
  // `finished` ends the feedback worker; waited for here, no feedback follows the result.
  if (feedback) task.feedback_done.Done().Wait();
  const bool special = task.req.module() == kCancelTask || task.req.module() == kQueryTask;
  if (!special) {
    HistoryTask rec;
    rec.request = task.req;
    rec.result = task.res;
    rec.start_time = task.start_time;
    rec.finish_time = clock_.Now();
    // A lost history record costs only a later "QueryTask"; the result is reported anyway.
    history_.AddHisTask(rec).IgnoreError();
    AddResult(task.res);
  }
  // After the result is cached: the send worker's last cycle relies on that order.
  absl::MutexLock lock(&exec_lock_);
  auto it = exec_tasks_.find(tid);
  if (it != exec_tasks_.end() && it->second.get() == &task) exec_tasks_.erase(it);
}

void TaskManager::RunCancel(const Task& task) {
  const std::string tid = TargetTid(task.req);
  if (tid.empty()) {
    log_.Info("cancel task has no tid argument, ignore");
    return;
  }
  log_.Info("cancel task", {{"tid", tid}});
  zintrasync::ContextPtr target;
  {
    absl::MutexLock lock(&exec_lock_);
    auto it = exec_tasks_.find(tid);
    if (it != exec_tasks_.end()) target = it->second->ctx;
  }
  // Cancelled outside execLock: the module's cancellation hooks run on this thread.
  if (target == nullptr) {
    log_.Info("task not running", {{"tid", tid}});
    return;
  }
  target->Cancel();
}

void TaskManager::RunQuery(const Task& task) {
  const std::string tid = TargetTid(task.req);
  if (tid.empty()) {
    log_.Info("query task has no tid argument, ignore");
    return;
  }
  log_.Debug("query task", {{"tid", tid}});
  absl::StatusOr<HistoryTask> his = history_.QueryHisTask(tid);
  if (his.ok() && his->result.has_value()) {
    AddResult(*his->result);
    return;
  }
  std::string id;
  bool running = false;
  {
    absl::MutexLock lock(&exec_lock_);
    auto it = exec_tasks_.find(tid);
    if (it != exec_tasks_.end()) {
      running = true;
      id = it->second->id;
    }
  }
  if (running) SendFeedback(tid, id);
}

}  // namespace zintra::task
