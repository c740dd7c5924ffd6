// The JSON forms of tasks, results and feedback in query answers: a request as "tid", "ids",
// "module", "args"; a result as "tid", "id", "rc", "out", "err"; feedback as "tid", "id";
// members with an empty or zero value left out. A HistoryTask is "request", "result" (null
// while running), "start_time" and "finish_time" (RFC 3339 in local time, "Z" for UTC, the
// fraction without trailing zeros; a running task's finish time is the zero time
// "0001-01-01T00:00:00Z").
//
// Stateless and thread-safe.
#pragma once

#include <string>

#include "absl/time/time.h"
#include "agent/manager/task/interfaces.h"
#include "nlohmann/json.hpp"
#include "pb/remote/task.pb.h"

namespace zintra::task {

nlohmann::json RequestToJson(const remote::TaskRequest& req);
nlohmann::json ResultToJson(const remote::TaskResult& res);
nlohmann::json TaskIDToJson(const remote::TaskID& id);
nlohmann::json HistoryTaskToJson(const HistoryTask& task);
// `t` in the local time zone; ZeroTime() is always "0001-01-01T00:00:00Z".
std::string FormatTaskTime(absl::Time t);

}  // namespace zintra::task
