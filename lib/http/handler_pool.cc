#include "lib/http/handler_pool.h"

#include <utility>

#include "absl/time/clock.h"

namespace zintra::http::internal {

HandlerPool::HandlerPool(size_t max_threads, size_t max_queued, absl::Duration idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      max_queued_(max_queued),
      idle_timeout_(idle_timeout) {}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Submit(std::function<void()> task) {
  JoinExited();
  absl::MutexLock lock(&mu_);
  if (stopping_) return false;
  // Room: a thread for it (running tasks hold theirs; queued ones each have one coming, idle
  // or started for it) or a place in the queue.
  if (running_ + queue_.size() + 1 > max_threads_ + max_queued_) return false;
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && workers_.size() < max_threads_) {
    std::thread t([this] { WorkerLoop(); });
    workers_.emplace(t.get_id(), std::move(t));
  } else {
    work_cv_.Signal();
  }
  return true;
}

void HandlerPool::WorkerLoop() {
  std::vector<std::thread> earlier;  // threads that exited before this one; joined here
  {
    absl::MutexLock lock(&mu_);
    // The idle time counts from the last task: a wake-up that finds no work (a Signal another
    // worker took first) does not restart it.
    absl::Time idle_until = absl::Now() + idle_timeout_;
    for (;;) {
      if (!queue_.empty()) {
        while (!queue_.empty()) {
          std::function<void()> task = std::move(queue_.front());
          queue_.pop_front();
          ++running_;
          mu_.Unlock();
          task();
          task = nullptr;  // destroy what the task holds before taking the lock again
          mu_.Lock();
          --running_;
        }
        idle_until = absl::Now() + idle_timeout_;
      }
      if (stopping_) break;
      ++idle_;
      const bool timed_out = work_cv_.WaitWithDeadline(&mu_, idle_until);
      --idle_;
      if (!timed_out && queue_.empty() && !stopping_) ++idle_wakeups_;
      if (queue_.empty() && !stopping_ && absl::Now() >= idle_until) break;
    }
    auto self = workers_.find(std::this_thread::get_id());
    earlier.swap(exited_);
    exited_.push_back(std::move(self->second));
    workers_.erase(self);
    // Only Stop() waits for workers_ to empty; the idle workers are not woken.
    if (stopping_ && workers_.empty()) stopped_cv_.SignalAll();
  }
  // A thread cannot join itself: the one that exits last is joined by the next Submit, the
  // next exit or Stop, so at most one ended thread is held at a time.
  for (std::thread& t : earlier) t.join();
}

void HandlerPool::JoinExited() {
  std::vector<std::thread> exited;
  {
    absl::MutexLock lock(&mu_);
    // Joined outside the lock, which a leaving worker may still hold.
    exited.swap(exited_);
  }
  for (std::thread& t : exited) t.join();
}

void HandlerPool::Stop() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    work_cv_.SignalAll();
    while (!workers_.empty()) stopped_cv_.Wait(&mu_);
  }
  JoinExited();
}

size_t HandlerPool::threads() const {
  absl::MutexLock lock(&mu_);
  return workers_.size();
}

size_t HandlerPool::idle() const {
  absl::MutexLock lock(&mu_);
  return idle_;
}

uint64_t HandlerPool::idle_wakeups() const {
  absl::MutexLock lock(&mu_);
  return idle_wakeups_;
}

}  // namespace zintra::http::internal
