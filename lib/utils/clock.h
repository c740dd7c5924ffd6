// Clock: the source of "now" and of timed waits for logic that tests must control (ages,
// expiry, schedules, worker intervals). Production code takes a `const Clock&`
// (RealClock::Get()); tests pass testutil::FakeClock (test/util) and advance it instead of
// sleeping.
//
// A worker loop waits through its clock together with the signals that end the wait early:
//
//   while (clock_.WaitFor(interval, {&ctx->Done()}) == zintrasync::kWaitTimeout) Step();
//
// Thread-safe.
#pragma once

#include <initializer_list>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "lib/zintrasync/signal.h"

namespace zintra::utils {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() const = 0;

  // Blocks until Now() >= `deadline` or one of `signals` is ready. Returns the index of the
  // first ready signal in argument order, or zintrasync::kWaitTimeout. A signal that is ready
  // already returns at once; null entries are never ready.
  virtual int WaitUntil(absl::Time deadline,
                        std::initializer_list<const zintrasync::Signal*> signals) const = 0;

  int WaitFor(absl::Duration d, std::initializer_list<const zintrasync::Signal*> signals) const {
    return WaitUntil(Now() + d, signals);
  }
  void SleepFor(absl::Duration d) const { WaitUntil(Now() + d, {}); }
};

// The system's wall clock. Waits run on the monotonic clock (zintrasync::WaitAny), so a
// wall-clock step neither cuts a wait short nor stretches it.
class RealClock final : public Clock {
 public:
  // The process-wide instance; never destroyed.
  static const Clock& Get() {
    static const RealClock* const clock = new RealClock;
    return *clock;
  }
  absl::Time Now() const override { return absl::Now(); }
  int WaitUntil(absl::Time deadline,
                std::initializer_list<const zintrasync::Signal*> signals) const override {
    return zintrasync::WaitAny(deadline - absl::Now(), signals);
  }
};

}  // namespace zintra::utils
