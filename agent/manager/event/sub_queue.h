// SubQueue: one local subscriber's bounded queue of events.
//
// The event manager puts into it with a bounded wait (Put); the subscriber's stream takes from
// it, either blocking (Take, or WaitAny on Readable()) or without a thread of its own: a stream
// reactor registers a readiness callback (AddNotify) and drains with TryTake whenever it runs.
//
// Thread-safe. Readiness callbacks run on the delivering thread after each accepted item, with
// the queue's notify lock held and no other lock of the event manager held; a callback must
// not call AddNotify or RemoveNotify, and should only schedule work (take and start a write).
// RemoveNotify waits for a running callback, so never call it holding a lock the callback takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/zintrasync/bounded_queue.h"
#include "lib/zintrasync/context.h"
#include "pb/local/local_event.pb.h"

namespace zintra::event {

class SubQueue {
 public:
  explicit SubQueue(size_t capacity) : queue_(capacity) {}
  SubQueue(const SubQueue&) = delete;
  SubQueue& operator=(const SubQueue&) = delete;

  // Waits at most `timeout` for room; false when the queue stayed full.
  bool Put(::local::SubMsg msg, absl::Duration timeout);

  // The next event, or nullopt when `ctx` ended first.
  std::optional<::local::SubMsg> Take(const zintrasync::ContextPtr& ctx) {
    return queue_.Take(ctx);
  }
  std::optional<::local::SubMsg> TryTake() { return queue_.TryTake(); }
  // Ready while an event is waiting.
  const zintrasync::Signal& Readable() const { return queue_.Readable(); }
  size_t size() const { return queue_.size(); }
  size_t capacity() const { return queue_.capacity(); }

  // Registers `fn` to run after every accepted event; the id removes it. After RemoveNotify
  // returns, `fn` is not running and will not run again.
  uint64_t AddNotify(std::function<void()> fn);
  void RemoveNotify(uint64_t id);

 private:
  zintrasync::BoundedQueue<::local::SubMsg> queue_;
  absl::Mutex notify_lock_;  // guards notify_ and next_id_; held while callbacks run
  std::map<uint64_t, std::function<void()>> notify_ ABSL_GUARDED_BY(notify_lock_);
  uint64_t next_id_ ABSL_GUARDED_BY(notify_lock_) = 1;
};

}  // namespace zintra::event
