// Wiring of the agent manager into the process: its settings from the configuration, its
// gauges in the metrics registry and its diagnostic queries in the query registry.
//
// Call from the composition root on the main thread, before any server starts.
#pragma once

#include "agent/conf/conf.h"
#include "agent/manager/agent/manager.h"

namespace zintra::agent {

// agent.id_sync_interval, agent.upload_interval, agent.upload_delay (seconds; negative counts
// as 0), agent.upload_queue_size (0 or below: no bound) and rpc.remote.address.
Settings SettingsFromConf(const conf::ConfYaml& c);

// Creates the gauges "agent_agents", "agent_upload_queue" and "agent_upload_drop"; a second
// call stops the process (duplicate gauge names).
Gauges NewGauges();

// Registers "/agent/status", "/id", "/agent/agents" and "/agent/upload-queue" on `mgr`, which
// must outlive the query servers.
void RegisterQueries(const AgentManager& mgr);

}  // namespace zintra::agent
