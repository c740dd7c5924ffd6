#include "agent/rpc/remote/executor.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace zintra::remoterpc {
namespace {

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

Executor::Executor(int threads, size_t max_queue, absl::Duration idle_exit)
    : max_threads_(std::max(threads, 1)), max_queue_(max_queue), idle_exit_(idle_exit) {}

Executor::~Executor() { Stop(); }

std::vector<std::thread> Executor::GrowLocked() {
  std::vector<std::thread> done;
  for (const std::thread::id& id : ended_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    done.push_back(std::move(it->second));
    workers_.erase(it);
  }
  ended_.clear();
  const bool wanted = ready_.size() > static_cast<size_t>(waiting_) ||
                      (!timers_.empty() && waiting_ == 0 && alive_ == 0);
  if (!wanted || alive_ >= max_threads_) return done;
  try {
    std::thread t([this] { Work(); });
    const std::thread::id id = t.get_id();
    workers_.emplace(id, std::move(t));
    ++alive_;
  } catch (const std::system_error&) {
    // No thread now: the closure waits for a worker that is alive or for a later Post.
  }
  return done;
}

bool Executor::PostLocked(std::function<void()> fn, bool admitted) {
  if (stopped_) return false;
  ready_.push_back({std::move(fn), admitted});
  if (admitted) ++admitted_;
  cv_.Signal();
  return true;
}

bool Executor::Post(std::function<void()> fn) {
  std::vector<std::thread> done;
  bool posted = false;
  {
    absl::MutexLock lock(&mu_);
    posted = PostLocked(std::move(fn), false);
    if (posted) done = GrowLocked();
  }
  JoinAll(done);
  return posted;
}

bool Executor::TryPost(std::function<void()> fn) {
  std::vector<std::thread> done;
  bool posted = false;
  {
    absl::MutexLock lock(&mu_);
    if (admitted_ >= max_queue_) return false;
    posted = PostLocked(std::move(fn), true);
    if (posted) done = GrowLocked();
  }
  JoinAll(done);
  return posted;
}

bool Executor::PostAfter(absl::Duration delay, std::function<void()> fn) {
  const SteadyTime due = std::chrono::steady_clock::now() +
                         absl::ToChronoNanoseconds(std::max(delay, absl::ZeroDuration()));
  std::vector<std::thread> done;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return false;
    const bool earliest = timers_.empty() || due < timers_.begin()->first;
    timers_.emplace(due, std::move(fn));
    // Only a new earliest entry changes when a waiting worker must wake.
    if (earliest) cv_.Signal();
    done = GrowLocked();
  }
  JoinAll(done);
  return true;
}

size_t Executor::queued() const {
  absl::MutexLock lock(&mu_);
  return ready_.size();
}

int Executor::threads() const {
  absl::MutexLock lock(&mu_);
  return alive_;
}

void Executor::Work() {
  for (;;) {
    std::function<void()> fn;
    {
      absl::MutexLock lock(&mu_);
      for (;;) {
        if (stopped_) {
          --alive_;
          return;
        }
        const SteadyTime now = std::chrono::steady_clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
          ready_.push_back({std::move(timers_.begin()->second), false});
          timers_.erase(timers_.begin());
        }
        if (!ready_.empty()) break;
        ++waiting_;
        if (!timers_.empty()) {
          cv_.WaitWithTimeout(&mu_, absl::FromChrono(timers_.begin()->first - now));
          --waiting_;
          continue;
        }
        const bool timed_out = cv_.WaitWithTimeout(&mu_, idle_exit_);
        --waiting_;
        // Idle for long enough: end, unless work or a timer arrived meanwhile. Another worker
        // still waiting (or started later) takes over whatever comes next.
        if (timed_out && !stopped_ && ready_.empty() && timers_.empty()) {
          --alive_;
          ended_.push_back(std::this_thread::get_id());
          return;
        }
      }
      fn = std::move(ready_.front().fn);
      if (ready_.front().admitted) --admitted_;
      ready_.pop_front();
      // Another worker may be needed for what is left.
      if (!ready_.empty() || !timers_.empty()) cv_.Signal();
    }
    fn();
  }
}

void Executor::Stop() {
  std::deque<Ready> ready;
  std::multimap<SteadyTime, std::function<void()>> timers;
  std::vector<std::thread> threads;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    ready.swap(ready_);
    admitted_ = 0;
    timers.swap(timers_);
    cv_.SignalAll();
    for (auto& [id, t] : workers_) threads.push_back(std::move(t));
    workers_.clear();
    ended_.clear();
  }
  JoinAll(threads);
  // The closures are destroyed here, outside the lock: they may own objects whose
  // destructors post again (refused now).
}

}  // namespace zintra::remoterpc
