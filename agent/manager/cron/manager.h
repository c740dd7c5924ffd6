// CronManager: runs the jobs that the configuration items of the system "cron" define.
//
// Every sync_interval (the first time one interval after Run starts) the refresh, on the
// clock's timer, reads
// the items through the ConfigSource, decodes each into a CronJob and brings the crontab in
// step with them. When the configuration cannot be read, the refresh carries on with no jobs,
// so every scheduled job is removed until a later refresh reads it again. Each job runs its
// task module locally at its times; the outcome goes to the event log only.
//
// Thread-safe. `config`, `runner`, `log` and `clock` must outlive the manager; Run() is called
// at most once at a time; the destructor waits for job runs still in progress.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "agent/manager/cron/crontab/crontab.h"
#include "agent/manager/cron/crontab/job.h"
#include "agent/manager/task/module/runner.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"
#include "lib/zintrasync/context.h"
#include "nlohmann/json.hpp"

namespace zintra::cron {

// The configuration items the manager reads; implemented over the config manager by the
// composition root. Called from the refresh worker and from query threads.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // The items of `system` as item name -> the item's raw JSON text; nullopt when the system
  // has no items; an error (such as "agent config doesn't sync") when no configuration has
  // been synchronised yet.
  virtual absl::StatusOr<std::optional<std::map<std::string, std::string>>> GetConfigBySystem(
      const std::string& system) = 0;
};

// The configuration system whose items are cron jobs.
inline constexpr char kCronSystem[] = "cron";

struct Settings {
  absl::Duration sync_interval = absl::Seconds(60);  // cron.sync_interval
  bool debug = false;                                // core.debug: pass the scheduler's messages
};

// Gauge setters, each given the current value; unset ones are skipped. Called from the refresh
// worker with no lock held.
struct Gauges {
  std::function<void(double)> config;   // "cron_config": jobs read at the last refresh
  std::function<void(double)> running;  // "cron_running": jobs scheduled after it
};

class CronManager {
 public:
  // Five-field expressions without a zone of their own are read in `local`.
  CronManager(ConfigSource& config, module::ModuleRunner& runner, Settings settings,
              const logger::Logger& log, const utils::Clock& clock, Gauges gauges = {},
              absl::TimeZone local = absl::LocalTimeZone());
  CronManager(const CronManager&) = delete;
  CronManager& operator=(const CronManager&) = delete;

  // Runs the refresh and the scheduler until `ctx` is cancelled; then stops the
  // scheduler without waiting for runs in progress. Always OK.
  absl::Status Run(const zintrasync::ContextPtr& ctx);

  // The jobs the configuration defines now, by item name. Items that are not valid job JSON
  // are logged ("invalid cron conf") and left out. A job's name is its item's name.
  absl::StatusOr<std::map<std::string, crontab::CronJob>> GetCronConfig();

  // Query answers: GetCronConfig() and the scheduled jobs, as objects from name to job.
  absl::StatusOr<nlohmann::json> QueryConfig();
  nlohmann::json QueryRunning() const;

  const crontab::Crontab& crontab() const { return c_; }

 private:
  // One refresh: read, count, bring the crontab in step, count.
  void Refresh();

  ConfigSource& config_;  // not owned
  const Settings settings_;
  const logger::Logger& log_;  // not owned
  const utils::Clock& clock_;  // not owned
  const Gauges gauges_;
  crontab::Crontab c_;
};

}  // namespace zintra::cron
