// HandlerPool: runs HTTP handlers on at most `max_threads` threads. Threads start when work
// arrives and no thread is free, and end after `idle_timeout` without work, so an idle server
// holds no handler thread. Tasks beyond the free threads wait in a FIFO of at most
// `max_queued`.
//
// Thread-safe. Stop() runs what is queued, then joins every thread.
#pragma once

#include <cstddef>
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

 private:
  void WorkerLoop();
  void JoinExited();

  const size_t max_threads_;
  const size_t max_queued_;
  const absl::Duration idle_timeout_;

  mutable absl::Mutex mu_;  // guards everything below
  absl::CondVar work_cv_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::map<std::thread::id, std::thread> workers_ ABSL_GUARDED_BY(mu_);
  // Threads that left WorkerLoop (or are about to); joined by the next Submit or by Stop.
  std::vector<std::thread> exited_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zintra::http::internal
