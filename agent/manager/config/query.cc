/*
 * Connects a ConfigManager to the process-wide query and metric registries. The query handlers ask
 * the manager for JSON and pass the result through Value(), which keeps an error status and makes
 * a success an answer even when it is null. The gauges are returned as plain setter functions.
 */
#include "agent/manager/config/query.h"

#include <optional>
#include <string>

#include "lib/metric/metric.h"
#include "lib/query/query.h"

namespace zintra::configmgr {
namespace {

using Answer = absl::StatusOr<std::optional<nlohmann::json>>;

// An answer that is always a value: JSON null stays null instead of "data not found".
Answer Value(absl::StatusOr<nlohmann::json> j) {
  if (!j.ok()) return j.status();
  return std::optional<nlohmann::json>(*std::move(j));
}

// A missing key and a key without values both give "", the same as an empty key. Of several values
// the first counts.
std::string KeyOf(const http::QueryParams& params) {
  auto it = params.find("key");
  if (it == params.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace

void RegisterQueries(ConfigManager& mgr) {
  // The handlers copy this pointer and keep it after this function returns.
  ConfigManager* m = &mgr;
  query::RegisterQueryHandler("/config", "get agent config json data",
                              [m](const http::QueryParams& params) -> Answer {
                                return Value(m->QueryConfig(KeyOf(params)));
                              });
  query::RegisterQueryHandler(
      "/config/raw", "get agent config used by agent restart",
      [m](const http::QueryParams&) -> Answer { return Value(m->QueryRawConfig()); });
  query::RegisterQueryHandler(
      "/config/files", "get files in config",
      [m](const http::QueryParams&) -> Answer { return Value(m->QueryFiles()); });
  query::RegisterQueryHandler(
      "/config/sync", "sync config",
      [m](const http::QueryParams&) -> Answer { return Value(m->QuerySync()); });
}

Gauges NewGauges() {
  prometheus::Gauge& version = metric::NewGauge("config_version", "Number of agent config version");
  prometheus::Gauge& index = metric::NewGauge("config_index", "Number of config index version");
  prometheus::Gauge& config = metric::NewGauge("config_config", "Number of config");
  Gauges g;
  // The capture refers to the gauge that NewGauge() returned, not to a local object, so the setter
  // still works after the return.
  g.version = [&version](double v) { version.Set(v); };
  g.index = [&index](double v) { index.Set(v); };
  g.config = [&config](double v) { config.Set(v); };
  return g;
}

}  // namespace zintra::configmgr
