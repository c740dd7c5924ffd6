// Signal: a level-triggered readiness flag that any number of threads can wait on, alone or
// together with other signals (WaitAny). Event, Context and BoundedQueue expose their
// readiness as a Signal, so that every worker loop is one WaitAny over the things it watches.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "absl/time/time.h"

namespace zintra::zintrasync {

class Waiter;

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal();

  // Makes the signal ready and wakes every waiter. Idempotent.
  void Set();
  // Makes the signal not ready (used by queues whose readiness comes and goes).
  void Reset();
  bool IsReady() const;

  // Blocks until the signal is ready or the timeout passes; true when ready.
  bool WaitFor(absl::Duration timeout) const;
  // Blocks until the signal is ready.
  void Wait() const;

 private:
  friend class Waiter;
  void AddWaiter(Waiter* w) const;
  void RemoveWaiter(Waiter* w) const;

  mutable std::mutex mu_;  // guards ready_ and waiters_
  bool ready_ = false;
  mutable std::vector<Waiter*> waiters_;
};

// Index value returned by WaitAny when the timeout passed first.
inline constexpr int kWaitTimeout = -1;

// Waits until one of `signals` is ready or `timeout` passes (absl::InfiniteDuration() waits
// forever). Returns the index of the first ready signal in argument order, or kWaitTimeout.
// A signal that is already ready returns at once.
int WaitAny(absl::Duration timeout, std::initializer_list<const Signal*> signals);
int WaitAny(absl::Duration timeout, const std::vector<const Signal*>& signals);

}  // namespace zintra::zintrasync
