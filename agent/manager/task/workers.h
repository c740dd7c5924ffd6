// Workers: owns the threads of running tasks. Each Go() starts one thread; a thread that has
// returned is joined by a later Go() or by JoinAll(), so finished tasks do not pile up
// unjoined threads however many tasks a long-running agent sees.
//
// Thread-safe. JoinAll() must not be called from one of the workers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"

namespace zintra::task {

class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { JoinAll(); }

  // Runs `fn` on a thread of its own; an error when no thread can be started.
  absl::Status Go(std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);
  // Joins every thread started so far (waiting for the running ones).
  void JoinAll() ABSL_LOCKS_EXCLUDED(mu_);
  // Threads started and not joined yet.
  size_t Count() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // Joins the threads that have returned.
  void Reap() ABSL_LOCKS_EXCLUDED(mu_);

  mutable absl::Mutex mu_;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> threads_ ABSL_GUARDED_BY(mu_);
  std::vector<uint64_t> ended_ ABSL_GUARDED_BY(mu_);  // ids whose function has returned
};

}  // namespace zintra::task
