#include "agent/manager/task/setup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "lib/metric/metric.h"
#include "lib/query/query.h"

namespace zintra::task {
namespace {

absl::Duration AtLeastOneSecond(int64_t seconds) {
  return absl::Seconds(std::max<int64_t>(seconds, 1));
}

std::function<void(double)> Setter(prometheus::Gauge& g) {
  return [&g](double v) { g.Set(v); };
}

using Answer = absl::StatusOr<std::optional<nlohmann::json>>;

}  // namespace

Settings SettingsFromConf(const conf::ConfYaml& c) {
  Settings s;
  s.queue_size = static_cast<size_t>(std::max<int64_t>(c.task.queue_size, 0));
  s.queue_timeout = absl::Seconds(std::max<int64_t>(c.task.queue_timeout, 0));
  s.max_worker = static_cast<size_t>(std::max<int64_t>(c.task.max_worker, 0));
  s.feedback_interval = AtLeastOneSecond(c.task.feedback_interval);
  s.return_delay = AtLeastOneSecond(c.task.return_delay);
  s.metric_interval = AtLeastOneSecond(c.task.metric_interval);
  s.conn_retry_wait = AtLeastOneSecond(c.upstream.conn_retry_wait);
  return s;
}

absl::Status MakeHistoryDir(const std::string& dir) {
  // Each missing directory from the top down, as mkdir -p with mode 0755 (less the umask);
  // existing ones are left as they are.
  const std::filesystem::path path(dir);
  std::filesystem::path cur;
  for (const std::filesystem::path& part : path) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return absl::InternalError(absl::StrCat("create history task dir fail: mkdir ", cur.string(),
                                            ": ", std::generic_category().message(errno)));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    return absl::InternalError(
        absl::StrCat("create history task dir fail: mkdir ", dir, ": not a directory"));
  }
  return absl::OkStatus();
}

Gauges NewGauges(int64_t queue_size) {
  const std::string max = absl::StrFormat("max=%d", queue_size);
  Gauges g;
  g.result = Setter(metric::NewGauge("task_result_cache", "Length of task result cache"));
  g.feedback = Setter(metric::NewGauge("task_feedback_cache", "Length of task feedback cache"));
  g.recv_queue = Setter(metric::NewGauge("task_recv_queue", "Length of recv task queue, " + max));
  g.send_queue = Setter(metric::NewGauge("task_send_queue", "Length of send task queue, " + max));
  g.exec_queue = Setter(metric::NewGauge("task_exec_queue", "Length of exec task queue, " + max));
  g.agent = Setter(metric::NewGauge("task_agent", "Number of agent queue"));
  return g;
}

void RegisterQueries(TaskManager& mgr) {
  query::RegisterQueryHandler("/task", "get task by tid",
                              [&mgr](const http::QueryParams& params) -> Answer {
                                std::string tid;
                                auto it = params.find("tid");
                                if (it != params.end() && !it->second.empty()) {
                                  tid = it->second.front();
                                }
                                absl::StatusOr<nlohmann::json> rec = mgr.QueryTask(tid);
                                if (!rec.ok()) return rec.status();
                                return std::optional<nlohmann::json>(std::move(*rec));
                              });
  // Empty lists answer JSON null, not "data not found".
  query::RegisterQueryHandler("/task/running", "get running tasks",
                              [&mgr](const http::QueryParams&) -> Answer {
                                return std::optional<nlohmann::json>(mgr.QueryRunning());
                              });
  query::RegisterQueryHandler("/task/agents", "get all pull agents address",
                              [&mgr](const http::QueryParams&) -> Answer {
                                return std::optional<nlohmann::json>(mgr.QueryAgents());
                              });
  query::RegisterQueryHandler("/task/result-cache", "get result cache",
                              [&mgr](const http::QueryParams&) -> Answer {
                                return std::optional<nlohmann::json>(mgr.QueryResultCache());
                              });
  query::RegisterQueryHandler("/task/feedback-cache", "get feedback cache",
                              [&mgr](const http::QueryParams&) -> Answer {
                                return std::optional<nlohmann::json>(mgr.QueryFeedbackCache());
                              });
}

}  // namespace zintra::task
