#include "agent/rpc/remote/executor.h"

#include <algorithm>
#include <utility>

namespace zintra::remoterpc {

Executor::Executor(int threads, size_t max_queue) : max_queue_(max_queue) {
  const int n = std::max(threads, 1);
  workers_.reserve(n);
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
}

Executor::~Executor() { Stop(); }

bool Executor::PostLocked(std::function<void()> fn) {
  if (stopped_) return false;
  ready_.push_back(std::move(fn));
  cv_.Signal();
  return true;
}

bool Executor::Post(std::function<void()> fn) {
  absl::MutexLock lock(&mu_);
  return PostLocked(std::move(fn));
}

bool Executor::TryPost(std::function<void()> fn) {
  absl::MutexLock lock(&mu_);
  if (ready_.size() >= max_queue_) return false;
  return PostLocked(std::move(fn));
}

bool Executor::PostAfter(absl::Duration delay, std::function<void()> fn) {
  const SteadyTime due = std::chrono::steady_clock::now() +
                         absl::ToChronoNanoseconds(std::max(delay, absl::ZeroDuration()));
  absl::MutexLock lock(&mu_);
  if (stopped_) return false;
  const bool earliest = timers_.empty() || due < timers_.begin()->first;
  timers_.emplace(due, std::move(fn));
  // Only a new earliest entry changes when a waiting worker must wake.
  if (earliest) cv_.Signal();
  return true;
}

size_t Executor::queued() const {
  absl::MutexLock lock(&mu_);
  return ready_.size();
}

void Executor::Work() {
  for (;;) {
    std::function<void()> fn;
    {
      absl::MutexLock lock(&mu_);
      for (;;) {
        if (stopped_) return;
        const SteadyTime now = std::chrono::steady_clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
          ready_.push_back(std::move(timers_.begin()->second));
          timers_.erase(timers_.begin());
        }
        if (!ready_.empty()) break;
        if (timers_.empty()) {
          cv_.Wait(&mu_);
        } else {
          cv_.WaitWithTimeout(&mu_, absl::FromChrono(timers_.begin()->first - now));
        }
      }
      fn = std::move(ready_.front());
      ready_.pop_front();
      // Another worker may be needed for what is left.
      if (!ready_.empty() || !timers_.empty()) cv_.Signal();
    }
    fn();
  }
}

void Executor::Stop() {
  std::deque<std::function<void()>> ready;
  std::multimap<SteadyTime, std::function<void()>> timers;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    ready.swap(ready_);
    timers.swap(timers_);
    cv_.SignalAll();
  }
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  // The closures are destroyed here, outside the lock: they may own objects whose
  // destructors post again (refused now).
}

}  // namespace zintra::remoterpc
