/*
 * Started threads queue in a locked list; each result passes through one function that keeps the
 * first error and cancels the shared context.
 */
#include "lib/zintrasync/worker_group.h"

#include <utility>

#include "lib/zintrasync/thread_name.h"

namespace zintra::zintrasync {

WorkerGroup::WorkerGroup(const ContextPtr& parent) : ctx_(Context::WithCancel(parent)) {}

WorkerGroup::~WorkerGroup() {
  Cancel();
  Wait().IgnoreError();
}

void WorkerGroup::Go(std::string name, Worker worker) {
  absl::MutexLock lock(&mu_);
  threads_.emplace_back([this, name = std::move(name), worker = std::move(worker)] {
    if (!name.empty()) NameThisThread(name);
    Finished(worker(ctx_));
  });
}

absl::Status WorkerGroup::RunAndWait(const Worker& worker) {
  Finished(worker(ctx_));
  return Wait();
}

void WorkerGroup::Finished(absl::Status s) {
  if (s.ok()) return;
  {
    absl::MutexLock lock(&mu_);
    // Stored before the cancel below, so errors which that cancel provokes cannot replace it.
    if (first_error_.ok()) first_error_ = std::move(s);
  }
  ctx_->Cancel();
}

absl::Status WorkerGroup::Wait() {
  for (;;) {
    std::thread t;
    {
      absl::MutexLock lock(&mu_);
      // A worker's nested Go adds its thread before that worker can be joined, so none is missed.
      if (threads_.empty()) break;
      t = std::move(threads_.front());
      threads_.pop_front();
    }
    // Joined without mu_, which the worker may still need in Go or Finished.
    t.join();
  }
  ctx_->Cancel();
  absl::MutexLock lock(&mu_);
  return first_error_;
}

}  // namespace zintra::zintrasync
