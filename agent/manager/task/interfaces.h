// What the task manager needs from its neighbours, as small interfaces: the history of
// finished tasks (HistoryTask records kept one per tid) and the routes to child agents (which
// agents sit behind which child connection). The composition root adapts the real history and
// agent manager to them; tests give simple fakes.
//
// Implementations must be thread-safe: the manager calls them from several workers at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/manager/task/history/history.h"
#include "lib/utils/timer.h"
#include "lib/zintrasync/context.h"
#include "pb/remote/task.pb.h"

namespace zintra::task {

// One task of this agent as the history stores it, and as the "/task" queries answer it.
using history::HistoryTask;
using history::ZeroTime;

class TaskHistory {
 public:
  virtual ~TaskHistory() = default;
  // Stores the record of a finished task under its request's tid, replacing an older one.
  virtual absl::Status AddHisTask(const HistoryTask& task) = 0;
  // The record of `tid`; an error when there is none or it cannot be read or decoded.
  virtual absl::StatusOr<HistoryTask> QueryHisTask(const std::string& tid) = 0;
  // The cleaning worker: removes old records until the returned handle goes (an empty handle
  // for a history that needs no cleaning).
  [[nodiscard]] virtual utils::Timer::Handle StartCleaning() = 0;
};

class ChildRoutes {
 public:
  virtual ~ChildRoutes() = default;
  // Child peer address -> ids of every agent whose status arrived over that connection (the
  // child itself and the agents below it).
  virtual std::map<std::string, std::vector<std::string>> GetConnAgentIDs() = 0;
};

}  // namespace zintra::task
