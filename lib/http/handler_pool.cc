/*
 * Runs queued tasks on threads that are started on demand and leave when idle. Submit() queues a
 * task and either starts a worker or signals a free one; a leaving worker moves its own thread
 * object from workers_ to exited_, where the next Submit() or Stop() joins it.
 */
#include "lib/http/handler_pool.h"

#include <utility>

namespace zintra::http::internal {

HandlerPool::HandlerPool(size_t max_threads, size_t max_queued, absl::Duration idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      max_queued_(max_queued),
      idle_timeout_(idle_timeout) {}

HandlerPool::~HandlerPool() { Stop(); }

// With 2 threads, both busy, and max_queued 1, the first extra task is accepted (1 > 1 is false)
// and the second refused (2 > 1).
bool HandlerPool::Submit(std::function<void()> task) {
  JoinExited();
  absl::MutexLock lock(&mu_);
  if (stopping_) return false;
  // Room: a free thread, a thread still to start, or a place in the queue.
  if (queue_.size() + 1 > idle_ + (max_threads_ - workers_.size()) + max_queued_) return false;
  queue_.push_back(std::move(task));
  // A signalled worker counts as idle until it wakes, so the queue length is compared: two quick
  // tasks with one idle thread start a second.
  if (queue_.size() > idle_ && workers_.size() < max_threads_) {
    std::thread t([this] { WorkerLoop(); });
    // The new thread needs mu_ first, so it finds this entry when it leaves.
    workers_.emplace(t.get_id(), std::move(t));
  } else {
    work_cv_.Signal();
  }
  return true;
}

void HandlerPool::WorkerLoop() {
  absl::MutexLock lock(&mu_);
  for (;;) {
    while (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      mu_.Unlock();
      task();
      task = nullptr;  // destroy what the task holds before taking the lock again
      mu_.Lock();
    }
    if (stopping_) break;
    ++idle_;
    bool timed_out = work_cv_.WaitWithTimeout(&mu_, idle_timeout_);
    --idle_;
    if (timed_out && queue_.empty() && !stopping_) break;
  }
  auto self = workers_.find(std::this_thread::get_id());
  exited_.push_back(std::move(self->second));
  workers_.erase(self);
  work_cv_.SignalAll();  // Stop() waits for workers_ to empty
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

// Must not be called from a task, as it would wait for its own worker.
void HandlerPool::Stop() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    work_cv_.SignalAll();
    while (!workers_.empty()) work_cv_.Wait(&mu_);
  }
  JoinExited();
}

size_t HandlerPool::threads() const {
  absl::MutexLock lock(&mu_);
  return workers_.size();
}

}  // namespace zintra::http::internal
