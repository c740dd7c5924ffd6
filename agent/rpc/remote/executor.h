// Executor: a bounded pool of worker threads that runs posted closures, at once or once a
// delay has passed (the timer facility of the proxy's streams). It keeps the proxy's gRPC
// callback threads free of everything that may block: manager calls that may go upstream,
// file reads, and the pauses of file streams, which cost a timer entry instead of a parked
// thread.
//
// Workers start when work waits and none is free, up to the bound, and end after `idle_exit`
// without work (one stays while timed closures are pending, to run them when due): a proxy
// whose children only pull tasks and send statuses holds no worker at all.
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
  // At most `threads` workers (at least one); TryPost refuses once `max_queue` closures wait.
  Executor(int threads, size_t max_queue, absl::Duration idle_exit = absl::Seconds(10));
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();  // Stop()

  // Queues `fn`; false (and `fn` destroyed) once stopped.
  bool Post(std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);
  // Like Post, but also false when `max_queue` closures of TryPost are already waiting:
  // admission of new work, so that a flood of calls is refused rather than queued without
  // bound. Continuations of work already admitted (Post, PostAfter) do not count.
  bool TryPost(std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);
  // Runs `fn` on a worker once `delay` has passed; false once stopped.
  bool PostAfter(absl::Duration delay, std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);

  // Refuses further work, destroys the closures still waiting (queued or timed) without
  // running them, waits for the running ones and joins the workers. Idempotent.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

  // Closures waiting to run now (timed ones not counted).
  size_t queued() const ABSL_LOCKS_EXCLUDED(mu_);
  // Workers alive now.
  int threads() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  bool PostLocked(std::function<void()> fn, bool admitted) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts a worker when more closures are ready than workers wait (or a timer has nobody to
  // wait for it), below the bound. Hands back the threads of workers that have ended, for
  // the caller to join once it has let go of the lock.
  std::vector<std::thread> GrowLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Work();

  const int max_threads_;
  const size_t max_queue_;
  const absl::Duration idle_exit_;
  mutable absl::Mutex mu_;  // execLock
  absl::CondVar cv_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  struct Ready {
    std::function<void()> fn;
    bool admitted = false;  // posted by TryPost
  };
  std::deque<Ready> ready_ ABSL_GUARDED_BY(mu_);
  size_t admitted_ ABSL_GUARDED_BY(mu_) = 0;  // entries of ready_ posted by TryPost
  std::multimap<SteadyTime, std::function<void()>> timers_ ABSL_GUARDED_BY(mu_);
  int alive_ ABSL_GUARDED_BY(mu_) = 0;    // workers started and not ended
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;  // of those, waiting for work
  // Every worker's thread until it is joined; ended_ names those that have returned (or are
  // about to), which any later Post, or Stop, joins.
  std::map<std::thread::id, std::thread> workers_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread::id> ended_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zintra::remoterpc
