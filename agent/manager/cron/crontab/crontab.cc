#include "agent/manager/cron/crontab/crontab.h"

#include <optional>
#include <set>

namespace zintra::crontab {

void CronLog::Info(std::string_view msg) {
  if (debug_) log_.Debug(msg);
}

void CronLog::Error(std::string_view msg) {
  if (debug_) {
    log_.Debug(msg);
  } else {
    log_.Error(msg);
  }
}

Crontab::Crontab(module::ModuleRunner& runner, const utils::Clock& clock, const logger::Logger& log,
                 bool debug, absl::TimeZone local)
    : runner_(runner), log_(log), cron_log_(log, debug), c_(clock, cron_log_, local) {}

void Crontab::RefreshJobs(const std::map<std::string, CronJob>& jobs) {
  std::set<std::string> handled;
  for (const EntryInfo& entry : c_.Entries()) {
    std::optional<CronJob> cur;
    {
      absl::MutexLock lock(&lock_);
      auto it = cur_jobs_.find(entry.id);
      if (it != cur_jobs_.end()) cur = it->second;
    }
    if (!cur.has_value()) {
      DelJob(entry.id);
      log_.Warn("cron job in crontab but not in curJobs, remove it from crontab");
      continue;
    }
    auto next = jobs.find(cur->name);
    if (next == jobs.end()) {
      log_.Info("remove cron task", {{"name", cur->name}});
      DelJob(entry.id);
      continue;
    }
    if (!next->second.Equal(*cur)) {
      log_.Info("update cron task", {{"name", cur->name}});
      DelJob(entry.id);
      AddJob(next->second.time, next->second);
    }
    handled.insert(cur->name);
  }
  for (const auto& [name, job] : jobs) {
    if (handled.count(name) != 0) continue;
    log_.Info("add cron task", {{"name", name}});
    AddJob(job.time, job);
  }
}

std::map<std::string, CronJob> Crontab::GetJobs() const {
  std::map<std::string, CronJob> out;
  absl::MutexLock lock(&lock_);
  for (const auto& [id, job] : cur_jobs_) out.emplace(job.name, job);
  return out;
}

void Crontab::AddJob(const std::string& expression, const CronJob& job) {
  // The scheduler skips a run while the previous run of the entry is still going.
  absl::StatusOr<EntryId> id = c_.Add(expression, [this, job] { job.Run(runner_, log_); });
  if (!id.ok()) {
    log_.Error("add cron job fail", {{"name", job.name}, {"error", id.status()}});
    return;
  }
  absl::MutexLock lock(&lock_);
  cur_jobs_.emplace(*id, job);
}

void Crontab::DelJob(EntryId id) {
  c_.Remove(id);
  absl::MutexLock lock(&lock_);
  cur_jobs_.erase(id);
}

}  // namespace zintra::crontab
