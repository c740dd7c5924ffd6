// BoundedQueue<T>: a FIFO with a fixed capacity whose producers never block without limit.
//
// Put(item, timeout) waits at most `timeout` for room and reports whether the item went in.
// A capacity of 0 makes the queue a hand-off: Put succeeds only when a taker receives the
// item within the timeout. Take(ctx) waits for an item or for the context's end.
// Readable() is ready while an item (or, for a hand-off, a waiting producer) is there, so a
// worker can watch a queue in WaitAny together with other signals.
//
// Delivery is exact: an item is either received by exactly one taker and its Put reports
// true, or it is not received and its Put reports false. Waiting producers and takers are
// served in arrival order.
//
// Thread-safe. The queue must outlive every call on it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/zintrasync/context.h"
#include "lib/zintrasync/signal.h"

namespace zintra::zintrasync {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // True when the item was queued (or handed to a taker) before `timeout` passed.
  bool Put(T item, absl::Duration timeout);
  // Queues without waiting; false when full (always false for a hand-off with no taker).
  bool TryPut(T item) { return Put(std::move(item), absl::ZeroDuration()); }
  // The next item, or nullopt when `ctx` ended first. An item that is already there is
  // returned even if `ctx` has ended; the context only ends a wait.
  std::optional<T> Take(const ContextPtr& ctx);
  // The next item if one is there now.
  std::optional<T> TryTake();

  const Signal& Readable() const { return readable_; }
  // Items buffered now (waiting producers of a full queue or a hand-off not counted).
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  // A producer waiting for room (or, for a hand-off, for a taker); on its stack.
  struct PutSlot {
    explicit PutSlot(T* i) : item(i) {}
    T* const item;  // not owned: the producer's argument
    bool taken = false;
    Signal done;
  };
  // A taker waiting for an item; on its stack.
  struct TakeSlot {
    std::optional<T> item;
    Signal done;
  };

  std::optional<T> TakeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void UpdateReadableLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t capacity_;
  mutable absl::Mutex mu_;
  // Invariants: putters_ is non-empty only while items_ is full, takers_ only while both
  // items_ and putters_ are empty.
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
  std::deque<PutSlot*> putters_ ABSL_GUARDED_BY(mu_);  // not owned
  std::deque<TakeSlot*> takers_ ABSL_GUARDED_BY(mu_);  // not owned
  Signal readable_;
};

}  // namespace zintra::zintrasync

#include "lib/zintrasync/bounded_queue_impl.h"
