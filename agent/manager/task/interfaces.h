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
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "lib/zintrasync/context.h"
#include "pb/remote/task.pb.h"

namespace zintra::task {

// Year 1, January 1, 00:00:00 UTC: the finish time of a task still running.
inline absl::Time ZeroTime() {
  return absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
}

// One task of this agent as the history stores it, and as the "/task" queries answer it.
struct HistoryTask {
  remote::TaskRequest request;  // the copy this agent ran (ids: this agent only)
  // Unset for a task that is still running.
  std::optional<remote::TaskResult> result;
  absl::Time start_time = absl::UnixEpoch();
  // ZeroTime() for a task that is still running.
  absl::Time finish_time = ZeroTime();
};

class TaskHistory {
 public:
  virtual ~TaskHistory() = default;
  // Stores the record of a finished task under its request's tid, replacing an older one.
  virtual absl::Status AddHisTask(const HistoryTask& task) = 0;
  // The record of `tid`; an error when there is none or it cannot be read or decoded.
  virtual absl::StatusOr<HistoryTask> QueryHisTask(const std::string& tid) = 0;
  // The cleaning worker: removes old records until `ctx` ends, then returns OK.
  virtual absl::Status HandleHisTasks(const zintrasync::ContextPtr& ctx) = 0;
};

class ChildRoutes {
 public:
  virtual ~ChildRoutes() = default;
  // Child peer address -> ids of every agent whose status arrived over that connection (the
  // child itself and the agents below it).
  virtual std::map<std::string, std::vector<std::string>> GetConnAgentIDs() = 0;
};

}  // namespace zintra::task
