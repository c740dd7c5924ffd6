// What a fleetsim run measured: the Recorder collects outcomes from every child's calls as they
// finish, and Report is the summary printed at the end, as text or as one JSON object.
//
// Recorder is thread-safe (gRPC callback threads record into it concurrently); Report is a
// plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "grpcpp/support/status.h"
#include "nlohmann/json.hpp"

namespace zintra::fleetsim {

struct Latency {
  int64_t count = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

// Nearest-rank percentiles of `samples_us` (microseconds; sorted in place).
Latency Summarize(std::vector<float>* samples_us);

// Resident memory and thread count of one process at one moment.
struct ProcSample {
  int64_t rss_kb = 0;
  int64_t threads = 0;
};

// Before connecting, once every child was connected (and the settle pause passed), and the
// cost per child between the two.
struct ProcDelta {
  int pid = 0;
  ProcSample before;
  std::optional<ProcSample> connected;  // absent when not every child connected in time
  double rss_kb_per_child = 0;
  double threads_per_child = 0;
};

// What one child saw: statuses the target acknowledged, the tids of the tasks it received and
// of the results the target acknowledged, in order (a retried result counts once).
struct ChildCounts {
  int64_t statuses_acked = 0;
  int64_t events_acked = 0;
  std::vector<std::string> tasks;
  std::vector<std::string> results;
};

struct Report {
  std::string target;
  int children = 0;
  double prepare_s = 0;  // creating the channels, before the run's clock starts
  double elapsed_s = 0;
  double ramp_s = 0;  // first start to the moment the last child was ready; 0 if never
  int connected = 0;  // children whose Ping succeeded
  int ready = 0;      // connected, pulling, and a status delivered
  int64_t pulls_started = 0;
  int64_t pulls_ended = 0;  // streams the server (or the link) ended during the run
  int64_t tasks_received = 0;
  int64_t results_returned = 0;  // results acknowledged by Task.Return
  int64_t statuses_acked = 0;    // SendStatus calls acknowledged
  int64_t events_acked = 0;      // Event.Push calls acknowledged (one event each)
  // By child id; in the JSON report only with `per_child` (its summary always).
  std::map<std::string, ChildCounts> children_seen;
  bool per_child = false;
  int64_t files_ok = 0;
  int64_t file_bytes = 0;
  // Full method name -> status code name -> count. Calls cut by the end of the run are left out.
  std::map<std::string, std::map<std::string, int64_t>> failures;
  std::map<std::string, Latency> latency;  // successful unary calls, by full method name
  Latency task_turnaround;                 // a task's arrival to its acknowledged return
  Latency file_get;                        // whole File.Get streams that ended OK
  // Spread of the task arrivals and of the acknowledged returns (first to last), in ms.
  double arrivals_spread_ms = 0;
  double returns_spread_ms = 0;
  double first_arrival_to_last_return_ms = 0;
  int expect_tasks = 0;
  bool expect_reached = false;
  std::optional<ProcDelta> proxy;
  ProcDelta self;  // fleetsim itself

  nlohmann::json ToJson() const;
  std::string ToText() const;
};

class Recorder {
 public:
  // A finished unary call; successes give a latency sample, failures a count by code.
  void Unary(std::string_view method, const grpc::Status& status, absl::Duration latency);
  // A stream or call that failed with `status` (also stream ends with OK where an end is one).
  void Failure(std::string_view method, const grpc::Status& status);
  void PullStarted();
  void PullEnded();
  // Child `id` received the task `tid` at `at`.
  void TaskArrived(const std::string& id, const std::string& tid, absl::Time at);
  // Child `id`'s result of `tid` was acknowledged at `at`; `arrived` is when the task came in.
  void ResultReturned(const std::string& id, const std::string& tid, absl::Time arrived,
                      absl::Time at);
  void StatusAcked(const std::string& id);
  void EventAcked(const std::string& id);
  void FileDone(int64_t bytes, absl::Duration took);

  int64_t results_returned() const;
  // File.Get streams that have ended, well or not (those cut by the end of the run excepted).
  int64_t files_done() const;

  // Fills the measured part of `report`.
  void Fill(Report* report) const;

 private:
  struct Method {
    std::vector<float> latency_us;
    std::map<grpc::StatusCode, int64_t> failures;
  };

  mutable absl::Mutex mu_;  // statsLock
  std::map<std::string, Method, std::less<>> methods_ ABSL_GUARDED_BY(mu_);
  int64_t pulls_started_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t pulls_ended_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t tasks_received_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t results_returned_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t files_ok_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t file_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t statuses_acked_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t events_acked_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<std::string, ChildCounts> children_ ABSL_GUARDED_BY(mu_);
  std::vector<float> turnaround_us_ ABSL_GUARDED_BY(mu_);
  std::vector<float> file_us_ ABSL_GUARDED_BY(mu_);
  absl::Time first_arrival_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  absl::Time last_arrival_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  absl::Time first_return_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  absl::Time last_return_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
};

// For every unary method and the task turnaround present in both: this report's p50 and p99
// as ratios of those of `baseline` (a report of an earlier run, as ToJson() wrote it):
// {"<method>": {"p50": r, "p99": r}, "task_turnaround": {...}}. Entries without a baseline
// value above zero are left out; a baseline that is no report gives an error.
absl::StatusOr<nlohmann::json> CompareToBaseline(const Report& report,
                                                 const nlohmann::json& baseline);

// The gRPC name of a status code ("OK", "UNAVAILABLE", ...).
std::string CodeName(grpc::StatusCode code);

}  // namespace zintra::fleetsim
