#include "tools/fleetsim/stats.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "absl/strings/str_format.h"

namespace zintra::fleetsim {
namespace {

double Ms(absl::Duration d) { return absl::ToDoubleMilliseconds(d); }

double Spread(absl::Time first, absl::Time last) { return first <= last ? Ms(last - first) : 0; }

nlohmann::json LatencyJson(const Latency& l) {
  return {{"count", l.count}, {"p50_ms", l.p50_ms}, {"p99_ms", l.p99_ms}, {"max_ms", l.max_ms}};
}

nlohmann::json SampleJson(const ProcSample& s) {
  return {{"rss_kb", s.rss_kb}, {"threads", s.threads}};
}

nlohmann::json DeltaJson(const ProcDelta& d) {
  nlohmann::json j = {{"pid", d.pid}, {"before", SampleJson(d.before)}};
  if (d.connected) {
    j["connected"] = SampleJson(*d.connected);
    j["rss_kb_per_child"] = d.rss_kb_per_child;
    j["threads_per_child"] = d.threads_per_child;
  }
  return j;
}

std::string LatencyText(const Latency& l) {
  return absl::StrFormat("n=%d p50=%.2fms p99=%.2fms max=%.2fms", l.count, l.p50_ms, l.p99_ms,
                         l.max_ms);
}

std::string DeltaText(const char* who, const ProcDelta& d) {
  std::string out = absl::StrFormat("%s pid %d: before rss=%dkB threads=%d", who, d.pid,
                                    d.before.rss_kb, d.before.threads);
  if (d.connected) {
    absl::StrAppendFormat(&out, "; connected rss=%dkB threads=%d; per child %.1fkB %.4f threads\n",
                          d.connected->rss_kb, d.connected->threads, d.rss_kb_per_child,
                          d.threads_per_child);
  } else {
    out += "; no second sample (not every child was ready, or the run ended first)\n";
  }
  return out;
}

// Fewest and most tasks received and results acknowledged by one child, over all children
// (a child that saw nothing counts as 0).
nlohmann::json PerChildSummary(const Report& r) {
  int64_t min_tasks = 0, max_tasks = 0, min_results = 0, max_results = 0;
  if (static_cast<int>(r.children_seen.size()) == r.children) {
    min_tasks = min_results = INT64_MAX;
    for (const auto& [id, c] : r.children_seen) {
      min_tasks = std::min<int64_t>(min_tasks, static_cast<int64_t>(c.tasks.size()));
      min_results = std::min<int64_t>(min_results, static_cast<int64_t>(c.results.size()));
    }
  }
  for (const auto& [id, c] : r.children_seen) {
    max_tasks = std::max<int64_t>(max_tasks, static_cast<int64_t>(c.tasks.size()));
    max_results = std::max<int64_t>(max_results, static_cast<int64_t>(c.results.size()));
  }
  return {{"tasks_min", min_tasks},
          {"tasks_max", max_tasks},
          {"results_min", min_results},
          {"results_max", max_results}};
}

}  // namespace

std::string CodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {"OK",
                                       "CANCELLED",
                                       "UNKNOWN",
                                       "INVALID_ARGUMENT",
                                       "DEADLINE_EXCEEDED",
                                       "NOT_FOUND",
                                       "ALREADY_EXISTS",
                                       "PERMISSION_DENIED",
                                       "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION",
                                       "ABORTED",
                                       "OUT_OF_RANGE",
                                       "UNIMPLEMENTED",
                                       "INTERNAL",
                                       "UNAVAILABLE",
                                       "DATA_LOSS",
                                       "UNAUTHENTICATED"};
  const int c = static_cast<int>(code);
  if (c >= 0 && c < static_cast<int>(std::size(kNames))) return kNames[c];
  return absl::StrFormat("CODE_%d", c);
}

Latency Summarize(std::vector<float>* samples_us) {
  Latency l;
  l.count = static_cast<int64_t>(samples_us->size());
  if (samples_us->empty()) return l;
  std::sort(samples_us->begin(), samples_us->end());
  const auto rank = [&](double p) {
    const size_t n = samples_us->size();
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(n)));
    i = std::clamp<size_t>(i, 1, n) - 1;
    return (*samples_us)[i] / 1000.0;
  };
  l.p50_ms = rank(0.50);
  l.p99_ms = rank(0.99);
  l.max_ms = samples_us->back() / 1000.0;
  return l;
}

void Recorder::Unary(std::string_view method, const grpc::Status& status, absl::Duration latency) {
  absl::MutexLock l(&mu_);
  auto it = methods_.find(method);
  if (it == methods_.end()) it = methods_.emplace(std::string(method), Method{}).first;
  if (status.ok()) {
    it->second.latency_us.push_back(static_cast<float>(absl::ToDoubleMicroseconds(latency)));
  } else {
    ++it->second.failures[status.error_code()];
  }
}

void Recorder::Failure(std::string_view method, const grpc::Status& status) {
  absl::MutexLock l(&mu_);
  auto it = methods_.find(method);
  if (it == methods_.end()) it = methods_.emplace(std::string(method), Method{}).first;
  ++it->second.failures[status.error_code()];
}

void Recorder::PullStarted() {
  absl::MutexLock l(&mu_);
  ++pulls_started_;
}

void Recorder::PullEnded() {
  absl::MutexLock l(&mu_);
  ++pulls_ended_;
}

void Recorder::TaskArrived(const std::string& id, const std::string& tid, absl::Time at) {
  absl::MutexLock l(&mu_);
  ++tasks_received_;
  children_[id].tasks.push_back(tid);
  first_arrival_ = std::min(first_arrival_, at);
  last_arrival_ = std::max(last_arrival_, at);
}

void Recorder::ResultReturned(const std::string& id, const std::string& tid, absl::Time arrived,
                              absl::Time at) {
  absl::MutexLock l(&mu_);
  ++results_returned_;
  children_[id].results.push_back(tid);
  turnaround_us_.push_back(static_cast<float>(absl::ToDoubleMicroseconds(at - arrived)));
  first_return_ = std::min(first_return_, at);
  last_return_ = std::max(last_return_, at);
}

void Recorder::StatusAcked(const std::string& id) {
  absl::MutexLock l(&mu_);
  ++statuses_acked_;
  ++children_[id].statuses_acked;
}

void Recorder::EventAcked(const std::string& id) {
  absl::MutexLock l(&mu_);
  ++events_acked_;
  ++children_[id].events_acked;
}

void Recorder::FileDone(int64_t bytes, absl::Duration took) {
  absl::MutexLock l(&mu_);
  ++files_ok_;
  file_bytes_ += bytes;
  file_us_.push_back(static_cast<float>(absl::ToDoubleMicroseconds(took)));
}

int64_t Recorder::results_returned() const {
  absl::MutexLock l(&mu_);
  return results_returned_;
}

int64_t Recorder::files_done() const {
  absl::MutexLock l(&mu_);
  int64_t n = files_ok_;
  if (auto it = methods_.find("/remote.File/Get"); it != methods_.end()) {
    for (const auto& [code, count] : it->second.failures) n += count;
  }
  return n;
}

void Recorder::Fill(Report* r) const {
  absl::MutexLock l(&mu_);
  r->pulls_started = pulls_started_;
  r->pulls_ended = pulls_ended_;
  r->tasks_received = tasks_received_;
  r->results_returned = results_returned_;
  r->files_ok = files_ok_;
  r->file_bytes = file_bytes_;
  r->statuses_acked = statuses_acked_;
  r->events_acked = events_acked_;
  r->children_seen = children_;
  for (const auto& [name, m] : methods_) {
    for (const auto& [code, n] : m.failures) r->failures[name][CodeName(code)] = n;
    if (!m.latency_us.empty()) {
      std::vector<float> copy = m.latency_us;
      r->latency[name] = Summarize(&copy);
    }
  }
  std::vector<float> t = turnaround_us_;
  r->task_turnaround = Summarize(&t);
  std::vector<float> f = file_us_;
  r->file_get = Summarize(&f);
  r->arrivals_spread_ms = Spread(first_arrival_, last_arrival_);
  r->returns_spread_ms = Spread(first_return_, last_return_);
  r->first_arrival_to_last_return_ms = Spread(first_arrival_, last_return_);
}

absl::StatusOr<nlohmann::json> CompareToBaseline(const Report& report,
                                                 const nlohmann::json& baseline) {
  if (!baseline.is_object() || !baseline.contains("latency") || !baseline["latency"].is_object()) {
    return absl::InvalidArgumentError("baseline is not a fleetsim JSON report");
  }
  nlohmann::json out = nlohmann::json::object();
  const auto ratio = [&](const std::string& name, const Latency& mine, const nlohmann::json& base) {
    if (!base.is_object() || mine.count == 0) return;
    nlohmann::json r = nlohmann::json::object();
    for (const auto& [key, value] : {std::pair<const char*, double>{"p50", mine.p50_ms},
                                     std::pair<const char*, double>{"p99", mine.p99_ms}}) {
      const auto it = base.find(std::string(key) + "_ms");
      if (it != base.end() && it->is_number() && it->get<double>() > 0) {
        r[key] = value / it->get<double>();
      }
    }
    if (!r.empty()) out[name] = r;
  };
  for (const auto& [method, l] : report.latency) {
    const auto it = baseline["latency"].find(method);
    if (it != baseline["latency"].end()) ratio(method, l, *it);
  }
  if (baseline.contains("task_turnaround")) {
    ratio("task_turnaround", report.task_turnaround, baseline["task_turnaround"]);
  }
  return out;
}

nlohmann::json Report::ToJson() const {
  nlohmann::json j = {{"target", target},
                      {"children", children},
                      {"prepare_s", prepare_s},
                      {"elapsed_s", elapsed_s},
                      {"ramp_s", ramp_s},
                      {"connected", connected},
                      {"ready", ready},
                      {"pulls_started", pulls_started},
                      {"pulls_ended", pulls_ended},
                      {"tasks_received", tasks_received},
                      {"results_returned", results_returned},
                      {"failures", nlohmann::json::object()},
                      {"latency", nlohmann::json::object()},
                      {"task_turnaround", LatencyJson(task_turnaround)},
                      {"arrivals_spread_ms", arrivals_spread_ms},
                      {"returns_spread_ms", returns_spread_ms},
                      {"first_arrival_to_last_return_ms", first_arrival_to_last_return_ms},
                      {"self", DeltaJson(self)}};
  for (const auto& [method, codes] : failures) j["failures"][method] = codes;
  for (const auto& [method, l] : latency) j["latency"][method] = LatencyJson(l);
  if (files_ok > 0 || failures.count("/remote.File/Get") > 0) {
    j["files"] = {{"ok", files_ok}, {"bytes", file_bytes}, {"stream", LatencyJson(file_get)}};
  }
  if (expect_tasks > 0) {
    j["expect_tasks"] = {{"count", expect_tasks}, {"reached", expect_reached}};
  }
  if (proxy) j["proxy"] = DeltaJson(*proxy);
  j["statuses_acked"] = statuses_acked;
  j["events_acked"] = events_acked;
  j["per_child_summary"] = PerChildSummary(*this);
  if (per_child) {
    nlohmann::json pc = nlohmann::json::object();
    for (const auto& [id, c] : children_seen) {
      pc[id] = {{"statuses_acked", c.statuses_acked},
                {"events_acked", c.events_acked},
                {"tasks", c.tasks},
                {"results", c.results}};
    }
    j["per_child"] = std::move(pc);
  }
  return j;
}

std::string Report::ToText() const {
  std::string out = absl::StrFormat(
      "target %s: %d children, prepared in %.2fs, ran %.2fs, ramp %.2fs\n"
      "connected %d, ready %d, pulls started %d, pulls ended %d\n"
      "tasks received %d, results returned %d, statuses acknowledged %d\n",
      target, children, prepare_s, elapsed_s, ramp_s, connected, ready, pulls_started, pulls_ended,
      tasks_received, results_returned, statuses_acked);
  const nlohmann::json pcs = PerChildSummary(*this);
  absl::StrAppendFormat(&out, "per child: tasks %d..%d, results %d..%d\n",
                        pcs["tasks_min"].get<int64_t>(), pcs["tasks_max"].get<int64_t>(),
                        pcs["results_min"].get<int64_t>(), pcs["results_max"].get<int64_t>());
  for (const auto& [method, l] : latency) {
    absl::StrAppendFormat(&out, "latency %s %s\n", method, LatencyText(l));
  }
  absl::StrAppendFormat(&out, "task turnaround %s\n", LatencyText(task_turnaround));
  absl::StrAppendFormat(&out,
                        "arrivals spread %.2fms, returns spread %.2fms, first arrival to last "
                        "return %.2fms\n",
                        arrivals_spread_ms, returns_spread_ms, first_arrival_to_last_return_ms);
  if (files_ok > 0 || failures.count("/remote.File/Get") > 0) {
    absl::StrAppendFormat(&out, "files ok %d, bytes %d, stream %s\n", files_ok, file_bytes,
                          LatencyText(file_get));
  }
  if (failures.empty()) out += "failures: none\n";
  for (const auto& [method, codes] : failures) {
    for (const auto& [code, n] : codes) {
      absl::StrAppendFormat(&out, "failures %s %s %d\n", method, code, n);
    }
  }
  if (expect_tasks > 0) {
    absl::StrAppendFormat(&out, "expected %d results: %s\n", expect_tasks,
                          expect_reached ? "reached" : "NOT reached");
  }
  if (proxy) out += DeltaText("proxy", *proxy);
  out += DeltaText("fleetsim", self);
  return out;
}

}  // namespace zintra::fleetsim
