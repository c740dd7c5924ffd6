// FakeClock: a utils::Clock that moves only when a test tells it to. Waits through it block
// until Advance/SetTime reaches their deadline or one of their signals is ready, so a test
// drives a worker's interval without sleeping:
//
//   testutil::FakeClock clock;
//   Worker w(clock, ...);                       // waits clock.WaitFor(interval, {&ctx->Done()})
//   ASSERT_TRUE(clock.WaitForWaiters(1, absl::Seconds(5)));  // the worker is parked
//   clock.Advance(interval);                     // ... and now acts once
//
// Thread-safe.
#pragma once

#include <initializer_list>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/utils/clock.h"
#include "lib/utils/timer.h"
#include "lib/zintrasync/signal.h"

namespace zintra::testutil {

class FakeClock final : public utils::Clock {
 public:
  // Starts at a fixed instant so that test output does not depend on the day it runs.
  explicit FakeClock(absl::Time start = absl::FromUnixSeconds(1700000000)) : now_(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  absl::Time Now() const override ABSL_LOCKS_EXCLUDED(mu_);
  // Its own timer: callbacks run when Advance/SetTime reach them.
  utils::Timer& timer() const override { return timer_; }
  int WaitUntil(absl::Time deadline,
                std::initializer_list<const zintrasync::Signal*> signals) const override
      ABSL_LOCKS_EXCLUDED(mu_);

  void Advance(absl::Duration d) ABSL_LOCKS_EXCLUDED(mu_);
  void SetTime(absl::Time t) ABSL_LOCKS_EXCLUDED(mu_);

  // Threads blocked in WaitUntil now.
  int Waiters() const ABSL_LOCKS_EXCLUDED(mu_);
  // True once at least `n` threads are blocked in WaitUntil; false after `timeout` (real time).
  bool WaitForWaiters(int n, absl::Duration timeout) const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void WakeAllLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_);
  // The wake-up signal of each blocked WaitUntil; each lives on its waiter's stack and is
  // removed before that call returns.
  mutable std::vector<zintrasync::Signal*> waiters_ ABSL_GUARDED_BY(mu_);  // not owned
  // Last: its thread waits on this clock, so it is stopped before the rest goes.
  mutable utils::Timer timer_{*this};
};

}  // namespace zintra::testutil
