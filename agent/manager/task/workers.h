// Workers: the threads that run tasks. Go() runs each function on a thread of its own at once:
// an idle thread when there is one, a new thread otherwise, so no function ever waits behind
// another. A thread that has finished a function stays idle for `idle_timeout` before it ends,
// so that a busy agent does not pay for creating and tearing down a thread (and its stack)
// per task; an ended thread is joined by a later Go() or by JoinAll().
//
// Thread-safe. JoinAll() must not be called from one of the workers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace zintra::task {

class Workers {
 public:
  explicit Workers(absl::Duration idle_timeout = absl::Seconds(30)) : idle_timeout_(idle_timeout) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { JoinAll(); }

  // Runs `fn` on a thread of its own; an error when no thread can be started.
  absl::Status Go(std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);
  // Waits for every function given so far, then ends and joins every thread.
  void JoinAll() ABSL_LOCKS_EXCLUDED(mu_);
  // Threads that have not ended (busy or idle).
  size_t Count() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void Loop(uint64_t id) ABSL_LOCKS_EXCLUDED(mu_);
  // Joins the threads that have ended.
  void Reap() ABSL_LOCKS_EXCLUDED(mu_);

  const absl::Duration idle_timeout_;
  mutable absl::Mutex mu_;
  absl::CondVar work_ready_;
  std::deque<std::function<void()>> work_ ABSL_GUARDED_BY(mu_);  // given, not yet taken
  int idle_ ABSL_GUARDED_BY(mu_) = 0;                            // threads waiting for work
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> threads_ ABSL_GUARDED_BY(mu_);
  std::vector<uint64_t> ended_ ABSL_GUARDED_BY(mu_);  // ids of threads that have ended
};

}  // namespace zintra::task
