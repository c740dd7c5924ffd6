// The query answers of the task manager: running tasks, child queues and both caches.
#include <string>
#include <vector>

#include "agent/manager/task/manager.h"
#include "agent/manager/task/record.h"

namespace zintra::task {

absl::StatusOr<nlohmann::json> TaskManager::QueryTask(const std::string& tid) {
  if (tid.empty()) return absl::InvalidArgumentError("tid required");
  absl::StatusOr<HistoryTask> his = history_.QueryHisTask(tid);
  if (his.ok()) return HistoryTaskToJson(*his);
  HistoryTask rec;
  {
    absl::MutexLock lock(&exec_lock_);
    auto it = exec_tasks_.find(tid);
    if (it == exec_tasks_.end()) return absl::NotFoundError("task not found");
    rec.request = it->second->req;
    rec.start_time = it->second->start_time;
  }
  return HistoryTaskToJson(rec);
}

nlohmann::json TaskManager::QueryRunning() const {
  std::vector<HistoryTask> recs;
  {
    absl::MutexLock lock(&exec_lock_);
    for (const auto& [tid, t] : exec_tasks_) {
      HistoryTask& r = recs.emplace_back();
      r.request = t->req;
      r.start_time = t->start_time;
    }
  }
  if (recs.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const HistoryTask& r : recs) out.push_back(HistoryTaskToJson(r));
  return out;
}

nlohmann::json TaskManager::QueryAgents() const {
  std::vector<std::string> addrs;
  {
    absl::ReaderMutexLock lock(&sq_lock_);
    for (const auto& [addr, q] : send_queue_) addrs.push_back(addr);
  }
  if (addrs.empty()) return nullptr;
  return addrs;
}

nlohmann::json TaskManager::QueryResultCache() const {
  remote::TaskResults copy;
  {
    absl::MutexLock lock(&rc_lock_);
    copy = results_;
  }
  if (copy.results_size() == 0) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const remote::TaskResult& r : copy.results()) out.push_back(ResultToJson(r));
  return out;
}

nlohmann::json TaskManager::QueryFeedbackCache() const {
  remote::TaskIDs copy;
  {
    absl::MutexLock lock(&fc_lock_);
    copy = feedback_ids_;
  }
  if (copy.ids_size() == 0) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const remote::TaskID& id : copy.ids()) out.push_back(TaskIDToJson(id));
  return out;
}

}  // namespace zintra::task
