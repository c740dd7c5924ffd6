/*
 * Stores each accepted event before running the registered callbacks, in registration order, on
 * the putting thread.
 */
#include "agent/manager/event/sub_queue.h"

#include <utility>

namespace zintra::event {

bool SubQueue::Put(::local::SubMsg msg, absl::Duration timeout) {
  if (!queue_.Put(std::move(msg), timeout)) return false;
  // Taken only after the bounded wait, so waiting for room does not hold up AddNotify or
  // RemoveNotify.
  absl::MutexLock lock(&notify_lock_);
  for (auto& [id, fn] : notify_) fn();
  return true;
}

uint64_t SubQueue::AddNotify(std::function<void()> fn) {
  absl::MutexLock lock(&notify_lock_);
  const uint64_t id = next_id_++;
  notify_.emplace(id, std::move(fn));
  return id;
}

void SubQueue::RemoveNotify(uint64_t id) {
  absl::MutexLock lock(&notify_lock_);
  notify_.erase(id);
}

}  // namespace zintra::event
