// Executor: a fixed pool of worker threads that runs posted closures, at once or once a delay
// has passed (the timer facility of the proxy's streams). It keeps the proxy's gRPC callback
// threads free of everything that may block: manager calls that may go upstream, file reads,
// and the pauses of file streams, which cost a timer entry instead of a parked thread.
//
// Delays are measured on the monotonic clock. Closures of one Post run in no particular order
// with respect to other posts; a closure must not block for long (it holds a worker).
//
// Thread-safe. Stop() (or the destructor) must not be called from a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace zintra::remoterpc {

class Executor {
 public:
  // `threads` workers (at least one); TryPost refuses once `max_queue` closures wait.
  Executor(int threads, size_t max_queue);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();  // Stop()

  // Queues `fn`; false (and `fn` destroyed) once stopped.
  bool Post(std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);
  // Like Post, but also false when `max_queue` closures are already waiting: admission of new
  // work, so that a flood of calls is refused rather than queued without bound.
  bool TryPost(std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);
  // Runs `fn` on a worker once `delay` has passed; false once stopped.
  bool PostAfter(absl::Duration delay, std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);

  // Refuses further work, destroys the closures still waiting (queued or timed) without
  // running them, waits for the running ones and joins the workers. Idempotent.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

  // Closures waiting to run now (timed ones not counted).
  size_t queued() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  bool PostLocked(std::function<void()> fn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Work();

  const size_t max_queue_;
  mutable absl::Mutex mu_;  // execLock
  absl::CondVar cv_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> ready_ ABSL_GUARDED_BY(mu_);
  std::multimap<SteadyTime, std::function<void()>> timers_ ABSL_GUARDED_BY(mu_);
  // Last: the workers use everything above.
  std::vector<std::thread> workers_;
};

}  // namespace zintra::remoterpc
