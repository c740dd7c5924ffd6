/*
 * Keeps callbacks in a map ordered by time, which At() fills and the worker threads drain,
 * sleeping until the front entry is due or a signal arrives.
 */
#include "tools/fleetsim/scheduler.h"

#include <utility>

namespace zintra::fleetsim {

Scheduler::Scheduler(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::At(absl::Time when, std::function<void()> fn) {
  absl::MutexLock l(&mu_);
  if (stop_) return;
  // Sleepers wait for the old front's time, so only a new front has to wake one.
  const bool earliest = timers_.empty() || when < timers_.begin()->first;
  timers_.emplace(when, std::move(fn));
  if (earliest) cv_.Signal();
}

void Scheduler::Stop() {
  {
    absl::MutexLock l(&mu_);
    stop_ = true;
    cv_.SignalAll();
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  absl::MutexLock l(&mu_);
  timers_.clear();
}

void Scheduler::Loop() {
  for (;;) {
    std::function<void()> fn;
    {
      absl::MutexLock l(&mu_);
      for (;;) {
        if (stop_) return;
        if (timers_.empty()) {
          cv_.Wait(&mu_);
          continue;
        }
        const absl::Time next = timers_.begin()->first;
        if (next <= absl::Now()) break;
        cv_.WaitWithDeadline(&mu_, next);
      }
      // One callback at a time, so that a burst of due callbacks spreads over the threads.
      fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      // Passes the wake-up on, since this thread will be busy in fn() while the next entry is
      // already due.
      if (!timers_.empty() && timers_.begin()->first <= absl::Now()) cv_.Signal();
    }
    fn();
  }
}

}  // namespace zintra::fleetsim
