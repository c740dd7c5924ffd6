// BoundedQueue<T>: a FIFO with a fixed capacity whose producers never block without limit.
//
// Put(item, timeout) waits at most `timeout` for room and reports whether the item went in.
// A capacity of 0 makes the queue a hand-off: Put succeeds only when a taker receives the
// item within the timeout. Take(ctx) waits for an item or for the context's end.
// Readable() is ready while an item (or, for a hand-off, a waiting producer) is there, so a
// worker can watch a queue in WaitAny together with other signals.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "absl/time/clock.h"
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
  bool TryPut(T item);
  // The next item, or nullopt when `ctx` ended first.
  std::optional<T> Take(const ContextPtr& ctx);
  // The next item if one is there now.
  std::optional<T> TryTake();

  const Signal& Readable() const { return readable_; }
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  void UpdateReadableLocked();

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_, takers_, handoff_
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t takers_ = 0;           // takers waiting (hand-off only)
  size_t pending_putters_ = 0;  // producers waiting in a hand-off
  Signal readable_;
};

}  // namespace zintra::zintrasync

#include "lib/zintrasync/bounded_queue_impl.h"
