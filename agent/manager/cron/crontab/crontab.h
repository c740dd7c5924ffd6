// Crontab: the cron jobs the agent has scheduled, kept in step with the configuration.
//
// RefreshJobs(jobs) leaves exactly `jobs` scheduled: unchanged jobs keep their entry and
// timing, changed ones are replaced (their timing starts again), vanished ones are removed,
// and new ones are added. A job whose expression the scheduler refuses is logged as "add cron
// job fail" and not scheduled; the next refresh tries it again. Each run goes through
// CronJob::Run on the scheduler's run threads; runs of one job never overlap.
//
// The scheduler's own messages reach `log` through a CronLog: with `debug` off only its
// errors, at error level; with `debug` on all of them, at debug level.
//
// Thread-safe; RefreshJobs is meant for one caller at a time (the refresh worker).
// `runner`, `clock` and `log` must outlive the crontab; the destructor waits for runs in
// progress.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/manager/cron/crontab/job.h"
#include "agent/manager/cron/crontab/scheduler.h"
#include "agent/manager/task/module/runner.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"

namespace zintra::crontab {

// The scheduler's messages as event-log lines without fields.
class CronLog final : public SchedulerLog {
 public:
  CronLog(const logger::Logger& log, bool debug) : log_(log), debug_(debug) {}
  void Info(std::string_view msg) override;
  void Error(std::string_view msg) override;

 private:
  const logger::Logger& log_;  // not owned
  const bool debug_;
};

class Crontab {
 public:
  // Five-field expressions without a zone of their own are read in `local`.
  Crontab(module::ModuleRunner& runner, const utils::Clock& clock, const logger::Logger& log,
          bool debug, absl::TimeZone local = absl::LocalTimeZone());
  Crontab(const Crontab&) = delete;
  Crontab& operator=(const Crontab&) = delete;

  // Starts and stops the scheduler; Stop() does not wait for runs in progress.
  void Start() { c_.Start(); }
  void Stop() { c_.Stop(); }
  // The scheduler on the calling thread until `done` is set (Scheduler::RunUntil).
  void RunUntil(const zintrasync::Signal& done) { c_.RunUntil(done); }

  // `jobs` by configuration item name.
  void RefreshJobs(const std::map<std::string, CronJob>& jobs);
  // The jobs now scheduled, by job name.
  std::map<std::string, CronJob> GetJobs() const;

  // The scheduler, for introspection.
  const Scheduler& scheduler() const { return c_; }

 private:
  void AddJob(const std::string& expression, const CronJob& job);
  void DelJob(EntryId id);

  module::ModuleRunner& runner_;  // not owned
  const logger::Logger& log_;     // not owned
  CronLog cron_log_;
  // Declared after what its run threads use: destroyed (and joined) first.
  Scheduler c_;

  mutable absl::Mutex lock_;  // lock: guards cur_jobs_; held for single map operations only
  std::map<EntryId, CronJob> cur_jobs_ ABSL_GUARDED_BY(lock_);
};

}  // namespace zintra::crontab
