#include "lib/utils/timer.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/utils/clock.h"
#include "lib/zintrasync/signal.h"
#include "lib/zintrasync/thread_name.h"

namespace zintra::utils {

// Shared between the Timer and its handles, so that a handle destroyed after the Timer
// still finds valid state to cancel against.
struct Timer::State {
  struct Entry {
    std::shared_ptr<std::function<void()>> fn;  // shared: a periodic run works on a copy
    absl::Duration interval;                    // zero: runs once
    absl::Time due;                             // on the clock's steady timeline
  };

  absl::Mutex mu;
  // Scheduled and not cancelled, by id; an entry stays here while it runs.
  std::map<uint64_t, Entry> entries ABSL_GUARDED_BY(mu);
  // (due, id) of the entries waiting for their time; ids grow, so ties keep schedule order.
  std::set<std::pair<absl::Time, uint64_t>> queue ABSL_GUARDED_BY(mu);
  uint64_t next_id ABSL_GUARDED_BY(mu) = 1;
  uint64_t running ABSL_GUARDED_BY(mu) = 0;  // id of the callback being run, 0: none
  std::thread::id loop_thread ABSL_GUARDED_BY(mu);
  bool stopped ABSL_GUARDED_BY(mu) = false;
  // Set when the loop must look again: an earlier entry, or stop. Reset by the loop under mu
  // before it reads the queue, so no wake-up is lost.
  zintrasync::Signal wake;

  void Cancel(uint64_t id) ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    queue.erase({it->second.due, id});
    entries.erase(it);
    if (running == id && std::this_thread::get_id() != loop_thread) {
      auto done = [this, id]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return running != id; };
      mu.Await(absl::Condition(&done));
    }
  }
};

Timer::Handle::Handle(Handle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Timer::Handle& Timer::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Timer::Handle::Cancel() {
  if (state_ != nullptr && id_ != 0) state_->Cancel(id_);
  state_.reset();
  id_ = 0;
}

Timer::Timer(const Clock& clock) : clock_(clock), state_(std::make_shared<State>()) {}

void Timer::Stop() {
  std::thread loop;
  {
    absl::MutexLock lock(&state_->mu);
    state_->stopped = true;
    state_->queue.clear();
    state_->entries.clear();
    loop = std::move(thread_);
  }
  state_->wake.Set();
  if (loop.joinable()) loop.join();
}

Timer::Handle Timer::After(absl::Duration delay, std::function<void()> fn) {
  return Schedule(delay, absl::ZeroDuration(), std::move(fn));
}

Timer::Handle Timer::Every(absl::Duration interval, std::function<void()> fn) {
  // A zero interval would make the callback run back to back forever (and, on a fake clock,
  // without time passing); the settings that feed this have minimums far above it.
  return Schedule(interval, std::max(interval, absl::Milliseconds(1)), std::move(fn));
}

int Timer::Scheduled() const {
  absl::MutexLock lock(&state_->mu);
  return static_cast<int>(state_->entries.size());
}

Timer::Handle Timer::Schedule(absl::Duration delay, absl::Duration interval,
                              std::function<void()> fn) {
  const absl::Time due = clock_.SteadyNow() + delay;
  absl::MutexLock lock(&state_->mu);
  if (state_->stopped) return Handle();
  const uint64_t id = state_->next_id++;
  state_->entries.emplace(
      id, State::Entry{std::make_shared<std::function<void()>>(std::move(fn)), interval, due});
  state_->queue.emplace(due, id);
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Loop(); });
  } else if (state_->queue.begin()->second == id) {
    state_->wake.Set();
  }
  return Handle(state_, id);
}

void Timer::Loop() {
  zintrasync::NameThisThread("timer");
  State& s = *state_;
  absl::MutexLock lock(&s.mu);
  s.loop_thread = std::this_thread::get_id();
  while (!s.stopped) {
    s.wake.Reset();
    if (s.queue.empty()) {
      // Not through the clock: a fake clock counts only waits that time can end.
      s.mu.Unlock();
      s.wake.Wait();
      s.mu.Lock();
      continue;
    }
    const auto [due, id] = *s.queue.begin();
    const absl::Time now = clock_.SteadyNow();
    if (due > now) {
      s.mu.Unlock();
      clock_.WaitFor(due - now, {&s.wake});
      s.mu.Lock();
      continue;
    }
    s.queue.erase(s.queue.begin());
    std::shared_ptr<std::function<void()>> fn = s.entries.at(id).fn;
    s.running = id;
    s.mu.Unlock();
    (*fn)();
    s.mu.Lock();
    s.running = 0;
    // Gone if cancelled meanwhile (or the Timer is stopping).
    if (auto it = s.entries.find(id); it != s.entries.end()) {
      if (it->second.interval == absl::ZeroDuration()) {
        s.entries.erase(it);
      } else {
        it->second.due = clock_.SteadyNow() + it->second.interval;
        s.queue.emplace(it->second.due, id);
      }
    }
  }
}

bool TimerEntries::Add(Timer::Handle entry) {
  {
    absl::MutexLock lock(&mu_);
    if (!cancelled_) {
      entries_.push_back(std::move(entry));
      return true;
    }
  }
  entry.Cancel();
  return false;
}

void TimerEntries::CancelAll() {
  std::vector<Timer::Handle> entries;
  {
    absl::MutexLock lock(&mu_);
    cancelled_ = true;
    entries.swap(entries_);
  }
  for (Timer::Handle& e : entries) e.Cancel();
}

}  // namespace zintra::utils
