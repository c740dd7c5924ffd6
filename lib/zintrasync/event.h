// Event: a one-shot broadcast. Fire() makes Done() ready for every waiter at once, for good.
//
// Thread-safe. Fire() returns true for exactly one caller; a concurrent caller returns only
// after the first has finished firing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "lib/zintrasync/signal.h"

namespace zintra::zintrasync {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Fire();
  const Signal& Done() const { return c_; }
  bool HasFired() const { return fired_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<int32_t> fired_{0};
  Signal c_;
  std::once_flag o_;
};

}  // namespace zintra::zintrasync
