// Signal: a level-triggered readiness flag that any number of threads can wait on, alone or
// together with other signals (WaitAny). Event, Context and BoundedQueue expose their
// readiness as a Signal, so that every worker loop is one WaitAny over the things it watches.
//
// Timed waits measure their time-outs on the monotonic clock, so a wall-clock step (NTP,
// operator) neither cuts a wait short nor stretches it.
//
// Thread-safe. A Signal must outlive every wait on it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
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
  friend int WaitAnyImpl(absl::Duration timeout, const Signal* const* signals, size_t n);
  // Registers `w` to be notified by the next Set(); returns whether the signal is ready now.
  // Checking and registering under one lock is what makes WaitAny lose no wake-up.
  bool AddWaiter(Waiter* w) const;
  void RemoveWaiter(Waiter* w) const;

  mutable absl::Mutex mu_;
  bool ready_ ABSL_GUARDED_BY(mu_) = false;
  mutable std::vector<Waiter*> waiters_ ABSL_GUARDED_BY(mu_);  // not owned
};

// Index value returned by WaitAny when the timeout passed first.
inline constexpr int kWaitTimeout = -1;

// Waits until one of `signals` is ready or `timeout` passes (absl::InfiniteDuration() waits
// forever). Returns the index of the first ready signal in argument order, or kWaitTimeout.
// A signal that is already ready returns at once. A null entry is never ready (handy for
// optional conditions).
int WaitAny(absl::Duration timeout, std::initializer_list<const Signal*> signals);
int WaitAny(absl::Duration timeout, const std::vector<const Signal*>& signals);

}  // namespace zintra::zintrasync
