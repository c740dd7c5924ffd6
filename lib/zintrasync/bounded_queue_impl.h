// Template definitions of BoundedQueue; include bounded_queue.h instead.
#pragma once

#include <algorithm>
#include <utility>

#include "lib/zintrasync/bounded_queue.h"

namespace zintra::zintrasync {

template <typename T>
bool BoundedQueue<T>::Put(T item, absl::Duration timeout) {
  PutSlot slot(&item);
  {
    absl::MutexLock lock(&mu_);
    if (!takers_.empty()) {
      TakeSlot* taker = takers_.front();
      takers_.pop_front();
      taker->item.emplace(std::move(item));
      taker->done.Set();
      return true;
    }
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
      UpdateReadableLocked();
      return true;
    }
    if (timeout <= absl::ZeroDuration()) return false;
    putters_.push_back(&slot);
    UpdateReadableLocked();
  }
  slot.done.WaitFor(timeout);
  absl::MutexLock lock(&mu_);
  // A taker may have come between the time-out and this lock: then the item is gone.
  if (slot.taken) return true;
  putters_.erase(std::find(putters_.begin(), putters_.end(), &slot));
  UpdateReadableLocked();
  return false;
}

template <typename T>
std::optional<T> BoundedQueue<T>::Take(const ContextPtr& ctx) {
  TakeSlot slot;
  {
    absl::MutexLock lock(&mu_);
    if (std::optional<T> v = TakeLocked()) return v;
    if (ctx->IsDone()) return std::nullopt;
    takers_.push_back(&slot);
  }
  WaitAny(absl::InfiniteDuration(), {&slot.done, &ctx->Done()});
  absl::MutexLock lock(&mu_);
  // A producer may have handed us an item just as the context ended: it must not be lost.
  if (slot.item) return std::move(slot.item);
  takers_.erase(std::find(takers_.begin(), takers_.end(), &slot));
  return std::nullopt;
}

template <typename T>
std::optional<T> BoundedQueue<T>::TryTake() {
  absl::MutexLock lock(&mu_);
  return TakeLocked();
}

template <typename T>
size_t BoundedQueue<T>::size() const {
  absl::MutexLock lock(&mu_);
  return items_.size();
}

template <typename T>
std::optional<T> BoundedQueue<T>::TakeLocked() {
  std::optional<T> v;
  if (!items_.empty()) {
    v.emplace(std::move(items_.front()));
    items_.pop_front();
    if (!putters_.empty()) {
      // Room was made: the longest-waiting producer moves in.
      PutSlot* putter = putters_.front();
      putters_.pop_front();
      items_.push_back(std::move(*putter->item));
      putter->taken = true;
      putter->done.Set();
    }
  } else if (!putters_.empty()) {
    PutSlot* putter = putters_.front();
    putters_.pop_front();
    v.emplace(std::move(*putter->item));
    putter->taken = true;
    putter->done.Set();
  }
  UpdateReadableLocked();
  return v;
}

template <typename T>
void BoundedQueue<T>::UpdateReadableLocked() {
  if (!items_.empty() || !putters_.empty()) {
    readable_.Set();
  } else {
    readable_.Reset();
  }
}

}  // namespace zintra::zintrasync
