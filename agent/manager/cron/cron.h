// Wiring of the cron manager into the process: its settings from the configuration record,
// its gauges and its diagnostic queries. The composition root owns the CronManager.
//
// Thread-safety: call NewGauges() and RegisterQueries() once, on the main thread, before any
// server starts.
#pragma once

#include "agent/conf/conf.h"
#include "agent/manager/cron/manager.h"

namespace zintra::cron {

// cron.sync_interval (seconds; below 1 counts as 1) and core.debug.
Settings SettingsFromConf(const conf::ConfYaml& c);

// Creates the gauges "cron_config" ("Number of cron config") and "cron_running" ("Number of
// running cron"); a second call stops the process (duplicate gauges).
Gauges NewGauges();

// Registers "/cron/config" ("get cron config": the jobs the configuration defines, or the
// error of reading it) and "/cron/running" ("get running cron": the jobs now scheduled), both
// answered by `m`, which must outlive the query registry's use.
void RegisterQueries(CronManager& m);

}  // namespace zintra::cron
