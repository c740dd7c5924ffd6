// Clock: the source of "now" and of timed waits for logic that tests must control (ages,
// expiry, schedules, worker intervals). Production code takes a `const Clock&`
// (RealClock::Get()); tests pass testutil::FakeClock (test/util) and advance it instead of
// sleeping.
//
// A worker loop waits through its clock together with the signals that end the wait early:
//
//   while (clock_.WaitFor(interval, {&ctx->Done()}) == zintrasync::kWaitTimeout) Step();
//
// Periodic housekeeping does not need a thread of its own for that: timer() runs it on the
// clock's one timer thread (lib/utils/timer.h).
//
// Thread-safe.
#pragma once

#include <chrono>
#include <initializer_list>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "lib/utils/timer.h"
#include "lib/zintrasync/signal.h"

namespace zintra::utils {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() const = 0;
  // A time that only moves forward at the rate of real time, for measuring delays; only
  // differences between two readings mean anything. A fake clock's is its Now().
  virtual absl::Time SteadyNow() const { return Now(); }
  // The timer whose callbacks run as this clock's time passes.
  virtual Timer& timer() const = 0;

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
  absl::Time SteadyNow() const override {
    return absl::UnixEpoch() +
           absl::FromChrono(std::chrono::steady_clock::now().time_since_epoch());
  }
  // The process-wide timer; its thread is joined at process exit.
  Timer& timer() const override {
    // Never freed, only stopped: code running in static destruction may still schedule
    // (and gets a handle that never runs).
    static Timer* const timer = new Timer(*this);
    static const struct Owner {
      ~Owner() { timer->Stop(); }
    } owner;
    return *timer;
  }
  int WaitUntil(absl::Time deadline,
                std::initializer_list<const zintrasync::Signal*> signals) const override {
    return zintrasync::WaitAny(deadline - absl::Now(), signals);
  }
};

}  // namespace zintra::utils
