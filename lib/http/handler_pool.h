// HandlerPool: runs HTTP handlers on at most `max_threads` threads. Threads start when work
// arrives and no thread is free, and end after `idle_timeout` without work, so an idle server
// holds no handler thread; the idle time counts from a thread's last task, and one thread
// ending wakes no other. Tasks beyond the free threads wait in a FIFO of at most
// `max_queued`.
//
// Thread-safe. Stop() runs what is queued, then joins every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace zintra::http::internal {

class HandlerPool {
 public:
  HandlerPool(size_t max_threads, size_t max_queued, absl::Duration idle_timeout);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();  // Stop()

  // False when `max_queued` tasks wait already or the pool is stopped.
  bool Submit(std::function<void()> task);
  void Stop();

  size_t threads() const;
  // Threads waiting for work.
  size_t idle() const;
  // Times an idle thread woke without work to take and before its idle time was up (a task
  // another thread took first), for tests.
  uint64_t idle_wakeups() const;

 private:
  void WorkerLoop();
  void JoinExited();

  const size_t max_threads_;
  const size_t max_queued_;
  const absl::Duration idle_timeout_;

  mutable absl::Mutex mu_;    // guards everything below
  absl::CondVar work_cv_;     // work queued, or stopping
  absl::CondVar stopped_cv_;  // the last thread left while stopping
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  size_t running_ ABSL_GUARDED_BY(mu_) = 0;  // tasks being run
  uint64_t idle_wakeups_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::map<std::thread::id, std::thread> workers_ ABSL_GUARDED_BY(mu_);
  // Threads that left WorkerLoop (or are about to); joined by the next Submit, the next
  // thread to end, or Stop.
  std::vector<std::thread> exited_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zintra::http::internal
