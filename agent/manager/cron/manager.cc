#include "agent/manager/cron/manager.h"

#include <utility>

#include "lib/utils/timer.h"

namespace zintra::cron {
namespace {

void SetGauge(const std::function<void(double)>& g, double v) {
  if (g) g(v);
}

nlohmann::json JobsJson(const std::map<std::string, crontab::CronJob>& jobs) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, job] : jobs) out[name] = job.ToJson();
  return out;
}

}  // namespace

CronManager::CronManager(ConfigSource& config, module::ModuleRunner& runner, Settings settings,
                         const logger::Logger& log, const utils::Clock& clock, Gauges gauges,
                         absl::TimeZone local)
    : config_(config),
      settings_(std::move(settings)),
      log_(log),
      clock_(clock),
      gauges_(std::move(gauges)),
      c_(runner, clock, log, settings_.debug, local) {}

absl::Status CronManager::Run(const zintrasync::ContextPtr& ctx) {
  log_.Info("run CronManager");
  // The refresh only reads the held configuration, so it runs on the clock's timer, and the
  // scheduler's loop runs on this thread until the end.
  utils::Timer::Handle refresh =
      clock_.timer().Every(settings_.sync_interval, [this] { Refresh(); });
  c_.RunUntil(ctx->Done());
  refresh.Cancel();
  log_.Info("refreshCron exit with parent cancel");
  log_.Info("runCron exit with parent cancel");
  return absl::OkStatus();
}

void CronManager::Refresh() {
  std::map<std::string, crontab::CronJob> jobs;
  absl::StatusOr<std::map<std::string, crontab::CronJob>> read = GetCronConfig();
  if (read.ok()) {
    jobs = std::move(*read);
  } else {
    log_.Error("get cron config fail", {{"error", read.status()}});
  }
  SetGauge(gauges_.config, static_cast<double>(jobs.size()));
  c_.RefreshJobs(jobs);
  SetGauge(gauges_.running, static_cast<double>(c_.GetJobs().size()));
}

absl::StatusOr<std::map<std::string, crontab::CronJob>> CronManager::GetCronConfig() {
  absl::StatusOr<std::optional<std::map<std::string, std::string>>> items =
      config_.GetConfigBySystem(kCronSystem);
  if (!items.ok()) return items.status();
  std::map<std::string, crontab::CronJob> jobs;
  if (!items->has_value()) return jobs;
  for (const auto& [name, content] : **items) {
    absl::StatusOr<crontab::CronJob> job = crontab::ParseCronJob(content);
    if (!job.ok()) {
      log_.Error("invalid cron conf", {{"name", name}, {"error", job.status()}});
      continue;
    }
    // Scheduled jobs are matched by name at every refresh: a job named apart from its item
    // would be replaced (and its timing restarted) each time.
    if (job->name != name) {
      log_.Warn("cron job name differs from its item name, use the item name",
                {{"name", name}, {"job", job->name}});
      job->name = name;
    }
    jobs.emplace(name, std::move(*job));
  }
  return jobs;
}

absl::StatusOr<nlohmann::json> CronManager::QueryConfig() {
  absl::StatusOr<std::map<std::string, crontab::CronJob>> jobs = GetCronConfig();
  if (!jobs.ok()) return jobs.status();
  return JobsJson(*jobs);
}

nlohmann::json CronManager::QueryRunning() const { return JobsJson(c_.GetJobs()); }

}  // namespace zintra::cron
