// WorkerGroup: runs workers (threads) under one context derived from a parent. The first
// worker that returns a non-OK status cancels the group's context; workers that return OK
// cancel nothing. Wait() joins every worker, then cancels the group's context (releasing its
// hold on the parent) and yields the first error (OK if none).
//
// Thread-safe: Go() may be called from any thread, including from a worker of the group,
// until Wait() has returned. The destructor cancels the context and joins what is left.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "lib/zintrasync/context.h"

namespace zintra::zintrasync {

class WorkerGroup {
 public:
  using Worker = std::function<absl::Status(const ContextPtr& ctx)>;

  explicit WorkerGroup(const ContextPtr& parent);
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup();

  // The group's context (cancelled by the first error, by Cancel() or when Wait() returns).
  const ContextPtr& ctx() const { return ctx_; }

  // Starts `worker` on a new thread with the group's context; the thread is named `name`
  // (see thread_name.h) or, without one, keeps the name of the thread that calls Go.
  void Go(Worker worker) { Go("", std::move(worker)); }
  void Go(std::string name, Worker worker);
  // Cancels the group's context.
  void Cancel() { ctx_->Cancel(); }
  // Joins every worker started so far (and those they start meanwhile); the first error.
  // Call from one thread at a time.
  absl::Status Wait();
  // Runs `worker` as one of the group's workers, but on the calling thread, then Wait(): a
  // caller that would only block in Wait() does the last worker's job instead of parking a
  // thread for it.
  absl::Status RunAndWait(const Worker& worker);

 private:
  // Records a worker's result: the first error is kept and cancels the group.
  void Finished(absl::Status s) ABSL_LOCKS_EXCLUDED(mu_);

  const ContextPtr ctx_;
  absl::Mutex mu_;
  std::list<std::thread> threads_ ABSL_GUARDED_BY(mu_);
  absl::Status first_error_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zintra::zintrasync
