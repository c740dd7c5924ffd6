// QueueWatcher: adapts child queues that offer only a non-blocking take and a readiness
// Signal (a zintrasync::BoundedQueue, for instance) to ChildQueue, whose consumer wants to be
// called back instead of waiting. One thread watches every wrapped queue: when a queue with a
// registered callback becomes readable, the thread calls the callback.
//
// A queue that stays readable (its stream is still writing the previous task) is called
// again at most once per `repeat` instead of being watched, so a busy stream never makes
// the watcher spin.
//
// Callbacks run on the watcher's thread with no watcher lock held.
//
// Thread-safe. The watcher must outlive the queues it returned; Stop() (or the destructor)
// joins the thread, after which callbacks no longer run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/rpc/remote/deps.h"
#include "lib/zintrasync/signal.h"

namespace zintra::remoterpc {

class QueueWatcher {
 public:
  explicit QueueWatcher(absl::Duration repeat = absl::Milliseconds(20));
  QueueWatcher(const QueueWatcher&) = delete;
  QueueWatcher& operator=(const QueueWatcher&) = delete;
  ~QueueWatcher();  // Stop()

  // A ChildQueue over `try_take` and `readable`; `keep` holds whatever they live in (the
  // underlying queue) for as long as the returned queue lives.
  std::shared_ptr<ChildQueue> Wrap(std::function<std::optional<::remote::TaskRequest>()> try_take,
                                   const zintrasync::Signal* readable, std::shared_ptr<void> keep)
      ABSL_LOCKS_EXCLUDED(mu_);

  // For a queue type with TryTake() and Readable(), such as zintrasync::BoundedQueue.
  template <typename Q>
  std::shared_ptr<ChildQueue> Wrap(std::shared_ptr<Q> q) {
    Q* raw = q.get();
    return Wrap([raw] { return raw->TryTake(); }, &raw->Readable(), std::move(q));
  }

  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  class Watched;
  friend class Watched;

  void Changed();
  void Loop() ABSL_LOCKS_EXCLUDED(mu_);

  const absl::Duration repeat_;
  absl::Mutex mu_;  // watchLock
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  // Weak: a queue lives as long as its stream holds it; expired entries are dropped.
  std::vector<std::weak_ptr<Watched>> queues_ ABSL_GUARDED_BY(mu_);
  // Set when the watched set or a callback changes, so the thread looks again.
  zintrasync::Signal changed_;
  std::thread thread_;  // last: uses everything above
};

}  // namespace zintra::remoterpc
