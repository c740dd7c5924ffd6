#include "agent/manager/cron/crontab/scheduler.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "absl/strings/str_format.h"
#include "lib/zintrasync/thread_name.h"

namespace zintra::crontab {
namespace {

// The longest single wait. Waits run on the monotonic clock, so a wall-clock step or a paused
// machine would otherwise delay a run for as long as the wait lasts; this way by a minute at
// most.
constexpr absl::Duration kMaxWait = absl::Minutes(1);

std::string TimeText(absl::Time t, const absl::TimeZone& tz) {
  if (t == absl::InfiniteFuture()) return "never";
  return absl::FormatTime(absl::RFC3339_sec, t, tz);
}

}  // namespace

Scheduler::Scheduler(const utils::Clock& clock, SchedulerLog& log, absl::TimeZone local)
    : clock_(clock), log_(log), local_(local) {}

Scheduler::~Scheduler() {
  Stop();
  std::list<Run> all;
  {
    absl::MutexLock lock(&mu_);
    all.swap(runs_);
  }
  // The nodes keep their addresses in `all`, where the run threads still mark them done.
  for (Run& r : all) r.thread.join();
}

absl::StatusOr<EntryId> Scheduler::Add(std::string_view spec, Job job) {
  absl::StatusOr<Schedule> schedule = Schedule::Parse(spec, local_);
  if (!schedule.ok()) return schedule.status();
  const absl::Time next = schedule->Next(clock_.Now());
  const absl::TimeZone zone = schedule->zone();
  EntryId id = 0;
  {
    absl::MutexLock lock(&mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{std::move(*schedule), std::move(job), next});
    wake_.Set();
  }
  log_.Info(absl::StrFormat("add entry %d, next run at %s", id, TimeText(next, zone)));
  return id;
}

void Scheduler::Remove(EntryId id) {
  {
    absl::MutexLock lock(&mu_);
    if (entries_.erase(id) == 0) return;
    wake_.Set();
  }
  log_.Info(absl::StrFormat("remove entry %d", id));
}

std::vector<EntryInfo> Scheduler::Entries() const {
  absl::MutexLock lock(&mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(EntryInfo{id, e.next, e.prev, *e.running});
  return out;
}

int Scheduler::ActiveRuns() const {
  absl::MutexLock lock(&mu_);
  int n = 0;
  for (const Run& r : runs_) n += r.done ? 0 : 1;
  return n;
}

void Scheduler::Start() {
  absl::MutexLock start(&start_mu_);
  if (loop_.joinable()) return;
  Arm();
  loop_ = std::thread([this] {
    zintrasync::NameThisThread("cron-sched");
    Loop(nullptr);
  });
}

void Scheduler::Stop() {
  absl::MutexLock start(&start_mu_);
  if (!loop_.joinable()) return;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    wake_.Set();
  }
  loop_.join();
  JoinFinished();
}

void Scheduler::RunUntil(const zintrasync::Signal& done) {
  Arm();
  Loop(&done);
  JoinFinished();
}

void Scheduler::Arm() {
  const absl::Time now = clock_.Now();
  absl::MutexLock lock(&mu_);
  for (auto& [id, e] : entries_) e.next = e.schedule.Next(now);
  stopping_ = false;
}

void Scheduler::JoinFinished() {
  std::list<Run> done;
  {
    absl::MutexLock lock(&mu_);
    done = TakeDoneLocked();
  }
  for (Run& r : done) r.thread.join();
}

void Scheduler::Loop(const zintrasync::Signal* until) {
  log_.Info("start");
  while (true) {
    std::list<Run> done;
    absl::Time next = absl::InfiniteFuture();
    bool stop = false;
    {
      absl::MutexLock lock(&mu_);
      done = TakeDoneLocked();
      stop = stopping_ || (until != nullptr && until->IsReady());
      // Reset before reading the entries: a change after this point sets it again and cuts
      // the wait below short.
      wake_.Reset();
      for (const auto& [id, e] : entries_) next = std::min(next, e.next);
    }
    for (Run& r : done) r.thread.join();
    if (stop) break;

    if (clock_.WaitUntil(std::min(next, clock_.Now() + kMaxWait), {&wake_, until}) !=
        zintrasync::kWaitTimeout) {
      continue;
    }

    const absl::Time now = clock_.Now();
    std::vector<Message> msgs;
    {
      absl::MutexLock lock(&mu_);
      if (stopping_ || (until != nullptr && until->IsReady())) continue;
      RunDueLocked(now, &msgs);
    }
    for (const Message& m : msgs) {
      if (m.error) {
        log_.Error(m.text);
      } else {
        log_.Info(m.text);
      }
    }
  }
  log_.Info("stop");
}

void Scheduler::RunDueLocked(absl::Time now, std::vector<Message>* msgs) {
  for (auto& [id, e] : entries_) {
    if (e.next > now) continue;
    e.prev = e.next;
    e.next = e.schedule.Next(now);
    if (*e.running) {
      msgs->push_back({false, absl::StrFormat("skip entry %d: previous run still going", id)});
      continue;
    }
    runs_.emplace_back();
    Run* run = &runs_.back();
    try {
      // The run thread needs mu_ to finish, so it cannot end before `thread` is set.
      run->thread = std::thread(&Scheduler::RunJob, this, id, e.job, e.running, run);
    } catch (const std::system_error& err) {
      runs_.pop_back();
      msgs->push_back({true, absl::StrFormat("entry %d: cannot start run: %s", id, err.what())});
      continue;
    }
    *e.running = true;
    msgs->push_back({false, absl::StrFormat("run entry %d, next run at %s", id,
                                            TimeText(e.next, e.schedule.zone()))});
  }
}

void Scheduler::RunJob(EntryId id, const Job& job, std::shared_ptr<bool> running, Run* run) {
  zintrasync::NameThisThread("cron-job");
  try {
    job();
  } catch (const std::exception& err) {
    log_.Error(absl::StrFormat("entry %d: run failed: %s", id, err.what()));
  } catch (...) {
    log_.Error(absl::StrFormat("entry %d: run failed with an unknown exception", id));
  }
  absl::MutexLock lock(&mu_);
  *running = false;
  run->done = true;
}

std::list<Scheduler::Run> Scheduler::TakeDoneLocked() {
  std::list<Run> done;
  for (auto it = runs_.begin(); it != runs_.end();) {
    auto cur = it++;
    if (cur->done) done.splice(done.end(), runs_, cur);
  }
  return done;
}

}  // namespace zintra::crontab
