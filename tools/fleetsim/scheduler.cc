#include "tools/fleetsim/scheduler.h"

#include <utility>
#include <vector>

namespace zintra::fleetsim {

Scheduler::Scheduler() : thread_([this] { Loop(); }) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::At(absl::Time when, std::function<void()> fn) {
  absl::MutexLock l(&mu_);
  if (stop_) return;
  const bool earliest = timers_.empty() || when < timers_.begin()->first;
  timers_.emplace(when, std::move(fn));
  if (earliest) cv_.Signal();
}

void Scheduler::Stop() {
  {
    absl::MutexLock l(&mu_);
    stop_ = true;
    cv_.Signal();
  }
  if (thread_.joinable()) thread_.join();
  absl::MutexLock l(&mu_);
  timers_.clear();
}

void Scheduler::Loop() {
  std::vector<std::function<void()>> due;
  for (;;) {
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
      const absl::Time now = absl::Now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
    }
    for (auto& fn : due) fn();
    due.clear();
  }
}

}  // namespace zintra::fleetsim
