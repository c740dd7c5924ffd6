// The config manager's diagnostic queries and gauges in the process-wide registries.
//
// Call from the start-up thread, before any server starts (the registries' rule).
#pragma once

#include "agent/manager/config/manager.h"

namespace zintra::configmgr {

// Registers "/config", "/config/raw", "/config/files" and "/config/sync" on `mgr`, which must
// outlive the query server.
void RegisterQueries(ConfigManager& mgr);

// Creates the gauges "config_version", "config_index" and "config_config" (once per process).
Gauges NewGauges();

}  // namespace zintra::configmgr
