// Scheduler: runs jobs at the times of their cron schedules.
//
// One scheduler thread waits, through the injected clock, for the earliest next run of all
// entries (or for a change of the entries; a minute at most, so that a wall-clock step delays
// nothing for longer), then starts every entry that is due, each run on a thread of its own,
// and computes the entry's next run from the time it woke. A clock that jumps ahead makes each
// due entry run once, not once per missed time. While an entry's previous run is still going,
// a due run of that entry is skipped (an informational message).
// A run that throws is caught and reported as an error message; the entry stays scheduled.
//
// Messages go to a SchedulerLog as finished texts without fields.
//
// Lifecycle: entries may be added and removed at any time; their next runs are computed when
// they are added and again at Start(). Stop() ends the scheduler thread (no new runs start)
// and returns without waiting for runs in progress; Start() may follow again. RunUntil() is
// the same loop on the caller's thread, for an owner that would only wait meanwhile. Every run
// thread is joined: finished ones by the scheduler thread as it goes, the rest by the
// destructor, which therefore waits for runs in progress. `clock`, `log` and whatever the
// jobs use must outlive the scheduler.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/manager/cron/crontab/schedule.h"
#include "lib/utils/clock.h"
#include "lib/zintrasync/signal.h"

namespace zintra::crontab {

// Where the scheduler's messages go. Called from any of the scheduler's threads with no lock
// of the scheduler held.
class SchedulerLog {
 public:
  virtual ~SchedulerLog() = default;
  virtual void Info(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
};

using EntryId = int64_t;

struct EntryInfo {
  EntryId id = 0;
  absl::Time next;       // absl::InfiniteFuture(): no further run
  absl::Time prev;       // absl::InfinitePast(): not run yet
  bool running = false;  // a run of the entry is in progress
};

class Scheduler {
 public:
  using Job = std::function<void()>;

  // Five-field expressions without a zone of their own are read in `local`.
  Scheduler(const utils::Clock& clock, SchedulerLog& log, absl::TimeZone local);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // Parses `spec` (see Schedule) and adds `job` under a new identifier; identifiers are never
  // reused. An invalid expression returns the parser's error and adds nothing.
  absl::StatusOr<EntryId> Add(std::string_view spec, Job job);
  // Removes the entry; a run in progress goes on to its end. Unknown identifiers are ignored.
  void Remove(EntryId id);
  // Every entry, by identifier.
  std::vector<EntryInfo> Entries() const;
  // Runs started and not yet finished, of present and removed entries.
  int ActiveRuns() const;

  void Start();
  void Stop();
  // Runs the scheduler on the calling thread instead of a thread of its own, until `done` is
  // set, then joins the finished runs as Stop() does (runs in progress go on). Not together
  // with Start()/Stop().
  void RunUntil(const zintrasync::Signal& done);

 private:
  struct Entry {
    Schedule schedule;
    Job job;
    absl::Time next;
    absl::Time prev = absl::InfinitePast();
    // Shared with the entry's run thread, which clears it (under mu_) when the run ends.
    std::shared_ptr<bool> running = std::make_shared<bool>(false);
  };
  struct Message {
    bool error;
    std::string text;
  };
  struct Run {
    std::thread thread;
    bool done = false;
  };

  // Recomputes every entry's next run from now and clears the stop request.
  void Arm();
  // The scheduler's loop, until Stop() or, when not null, `until` is set.
  void Loop(const zintrasync::Signal* until);
  void JoinFinished();
  // Starts the due entries' runs; adds the messages to log once mu_ is released.
  void RunDueLocked(absl::Time now, std::vector<Message>* msgs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The body of one run thread.
  void RunJob(EntryId id, const Job& job, std::shared_ptr<bool> running, Run* run);
  // Moves the finished run threads out of runs_, for joining without the lock.
  std::list<Run> TakeDoneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const utils::Clock& clock_;
  SchedulerLog& log_;  // not owned
  const absl::TimeZone local_;

  mutable absl::Mutex mu_;  // entryLock: guards entries, runs and the running state
  std::map<EntryId, Entry> entries_ ABSL_GUARDED_BY(mu_);
  EntryId next_id_ ABSL_GUARDED_BY(mu_) = 1;
  std::list<Run> runs_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Set (under mu_) when the entries change or Stop() is called; reset by the scheduler
  // thread, under mu_, before it reads the entries.
  zintrasync::Signal wake_;

  absl::Mutex start_mu_;  // startLock: serialises Start() and Stop()
  std::thread loop_ ABSL_GUARDED_BY(start_mu_);
};

}  // namespace zintra::crontab
