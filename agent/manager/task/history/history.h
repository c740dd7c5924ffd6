// History: one file per finished task in the history directory, named "zintra_task_" + tid,
// mode 0400, holding the compact JSON record of the task's request, result, start and finish
// times; and the cleaning worker that removes history files older than `max_age`.
//
// A file is written to a temporary file beside it and renamed into place, so a task that runs
// again under the same tid replaces the read-only file, and a reader never meets a half-written
// one. A tid that is not a plain file name part (empty, ".", "..", or holding "/" or NUL) gets
// no file: writing it is an error and reading it behaves as a missing file.
//
// Thread-safe (every method is const; writers of different tids never meet, and a reader sees
// either the old or the new file). `log` and `clock` must outlive the history.
#pragma once

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"
#include "lib/utils/timer.h"
#include "lib/zintrasync/context.h"
#include "nlohmann/json.hpp"
#include "pb/remote/task.pb.h"

namespace zintra::history {

// Year 1, January 1, 00:00:00 UTC: the finish time of a task still running.
absl::Time ZeroTime();

// The record of one task; also the answer shape of the task queries.
struct HistoryTask {
  remote::TaskRequest request;
  std::optional<remote::TaskResult> result;  // none while the task runs
  absl::Time start_time = absl::UnixEpoch();
  absl::Time finish_time = ZeroTime();  // ZeroTime() while the task runs
};

// RFC 3339 in `zone`: fraction of a second without trailing zeros (none when zero), "Z" for a
// zero offset; ZeroTime() is always "0001-01-01T00:00:00Z".
std::string FormatTaskTime(absl::Time t, absl::TimeZone zone);
absl::StatusOr<absl::Time> ParseTaskTime(const std::string& text);

// The record as a JSON object: "request", "result" (null when absent), "start_time",
// "finish_time", in this order; empty members of request and result (and a zero rc) left out.
nlohmann::ordered_json ToJson(const HistoryTask& task, absl::TimeZone zone);
absl::StatusOr<HistoryTask> FromJson(const nlohmann::json& j);

struct Settings {
  absl::Duration clean_interval = absl::Seconds(60);  // task.history_clean_interval
  absl::Duration max_age = absl::Seconds(86400);      // task.history_max_age
  absl::TimeZone zone = absl::LocalTimeZone();        // of the times in the files
};

// Creates `dir` with missing parents, mode 0755; "create history task dir fail: %v".
absl::Status MakeHistoryDir(const std::string& dir);

class History {
 public:
  // `dir` is the absolute history directory; it must exist.
  History(std::string dir, Settings settings, const logger::Logger& log, const utils::Clock& clock);

  // Writes the file of task.request.tid(), replacing an older one.
  absl::Status AddHisTask(const HistoryTask& task) const;
  // Reads the file of `tid`: "read history task file fail: %v" (also when it is missing) or
  // "unmarshal history task file fail: %v".
  absl::StatusOr<HistoryTask> QueryHisTask(const std::string& tid) const;
  // The cleaning worker, on the clock's timer: a cleaning every clean_interval (the first one
  // interval after the call) until the returned handle is cancelled or destroyed.
  [[nodiscard]] utils::Timer::Handle StartCleaning() const;
  // One cleaning pass: removes the regular files named "zintra_task_..." whose modification
  // time is older than now - max_age.
  void CleanHisTasks() const;

  const std::string& dir() const { return dir_; }
  // The file of `tid`, or an error for a tid that gets no file.
  absl::StatusOr<std::string> PathOf(const std::string& tid) const;

 private:
  const std::string dir_;
  const Settings settings_;
  const logger::Logger& log_;  // not owned
  const utils::Clock& clock_;  // not owned
};

}  // namespace zintra::history
