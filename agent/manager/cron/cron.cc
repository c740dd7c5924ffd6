#include "agent/manager/cron/cron.h"

#include <algorithm>
#include <optional>

#include "lib/metric/metric.h"
#include "lib/query/query.h"

namespace zintra::cron {

Settings SettingsFromConf(const conf::ConfYaml& c) {
  Settings s;
  // A zero interval would refresh in a busy loop.
  s.sync_interval = absl::Seconds(std::max<int64_t>(c.cron.sync_interval, 1));
  s.debug = c.core.debug;
  return s;
}

Gauges NewGauges() {
  prometheus::Gauge& config = metric::NewGauge("cron_config", "Number of cron config");
  prometheus::Gauge& running = metric::NewGauge("cron_running", "Number of running cron");
  Gauges g;
  g.config = [&config](double v) { config.Set(v); };
  g.running = [&running](double v) { running.Set(v); };
  return g;
}

void RegisterQueries(CronManager& m) {
  query::RegisterQueryHandler(
      "/cron/config", "get cron config",
      [&m](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        absl::StatusOr<nlohmann::json> jobs = m.QueryConfig();
        if (!jobs.ok()) return jobs.status();
        return std::optional<nlohmann::json>(std::move(*jobs));
      });
  query::RegisterQueryHandler(
      "/cron/running", "get running cron",
      [&m](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        return std::optional<nlohmann::json>(m.QueryRunning());
      });
}

}  // namespace zintra::cron
