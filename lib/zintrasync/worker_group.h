// WorkerGroup: runs workers (threads) under one context derived from a parent. The first
// worker that returns a non-OK status cancels the group's context; workers that return OK
// cancel nothing. Wait() joins every worker and yields the first error (OK if none).
//
// Thread-safe: Go() may be called from any thread, including from a worker of the group,
// until Wait() has returned. The destructor cancels the context and joins what is left.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "absl/status/status.h"
#include "lib/zintrasync/context.h"

namespace zintra::zintrasync {

class WorkerGroup {
 public:
  using Worker = std::function<absl::Status(const ContextPtr& ctx)>;

  explicit WorkerGroup(const ContextPtr& parent);
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup();

  // The group's context (cancelled by the first error or by Cancel()).
  const ContextPtr& ctx() const { return ctx_; }

  // Starts `worker` on a new thread with the group's context.
  void Go(Worker worker);
  // Cancels the group's context.
  void Cancel() { ctx_->Cancel(); }
  // Joins every worker started so far (and those they start meanwhile); the first error.
  absl::Status Wait();

 private:
  const ContextPtr ctx_;
  std::mutex mu_;  // guards threads_ and first_error_
  std::list<std::thread> threads_;
  absl::Status first_error_;
};

}  // namespace zintra::zintrasync
