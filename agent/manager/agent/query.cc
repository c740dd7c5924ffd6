#include "agent/manager/agent/query.h"

#include <algorithm>
#include <optional>

#include "agent/lib/agentid/agentid.h"
#include "lib/metric/metric.h"
#include "lib/query/query.h"

namespace zintra::agent {
namespace {

using Answer = absl::StatusOr<std::optional<nlohmann::json>>;

absl::Duration Seconds(int64_t s) { return absl::Seconds(std::max<int64_t>(s, 0)); }

}  // namespace

Settings SettingsFromConf(const conf::ConfYaml& c) {
  Settings s;
  s.id_sync_interval = Seconds(c.agent.id_sync_interval);
  s.upload_interval = Seconds(c.agent.upload_interval);
  s.upload_delay = Seconds(c.agent.upload_delay);
  s.upload_queue_size = static_cast<size_t>(std::max<int64_t>(c.agent.upload_queue_size, 0));
  s.remote_address = c.rpc.remote.address;
  return s;
}

Gauges NewGauges() {
  prometheus::Gauge& agents = metric::NewGauge("agent_agents", "Number of agent in server memory");
  prometheus::Gauge& queue =
      metric::NewGauge("agent_upload_queue", "Length of agent status upload queue");
  prometheus::Gauge& drop = metric::NewGauge(
      "agent_upload_drop", "Number of agent statuses dropped from the full upload queue");
  Gauges g;
  g.agents = [&agents](double v) { agents.Set(v); };
  g.upload_queue = [&queue](double v) { queue.Set(v); };
  g.upload_drop = [&drop](double v) { drop.Set(v); };
  return g;
}

void RegisterQueries(const AgentManager& mgr) {
  const AgentManager* m = &mgr;
  query::RegisterQueryHandler("/agent/status", "get agent info",
                              [m](const http::QueryParams&) -> Answer {
                                return std::optional<nlohmann::json>(m->QueryStatus());
                              });
  query::RegisterQueryHandler("/id", "get process id", [](const http::QueryParams&) -> Answer {
    return std::optional<nlohmann::json>(agentid::GetID());
  });
  query::RegisterQueryHandler("/agent/agents", "get agents in mem",
                              [m](const http::QueryParams&) -> Answer {
                                return std::optional<nlohmann::json>(m->QueryAgents());
                              });
  query::RegisterQueryHandler("/agent/upload-queue", "get agent upload queue",
                              [m](const http::QueryParams&) -> Answer {
                                // An empty queue answers JSON null, not "data not found".
                                return std::optional<nlohmann::json>(m->QueryUploadQueue());
                              });
}

}  // namespace zintra::agent
