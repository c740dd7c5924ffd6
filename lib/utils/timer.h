// Timer: one thread that runs scheduled callbacks for many owners, so that housekeeping
// workers (cleaners, refreshers, metric updates) that would each park a thread to sleep
// through their interval share a single one.
//
// Every Clock has one (Clock::timer()): the real clock's serves the whole process, a test's
// FakeClock has its own, so a worker scheduled through its clock runs when the test advances
// that clock. Delays are measured on the clock's steady timeline (Clock::SteadyNow()), so on the
// real clock a wall-clock step neither brings a callback forward nor holds it back.
//
// Contract:
//   - After(d, fn) runs `fn` once, `d` after the call. Every(i, fn) runs `fn` each `i`, the
//     first time `i` after the call and then `i` after the previous run ended, as a loop that
//     waits and then acts would; a run that overruns delays the next one, never doubles it.
//   - Callbacks run one at a time on the timer's thread, in due order; callbacks due at the
//     same time run in the order they were scheduled. A callback that takes long delays the
//     others, so a callback may do short disk or memory work but must not wait on the
//     network or on a queue without a short bound.
//   - The returned Handle cancels on destruction or Cancel(): after Cancel() returns, `fn`
//     is not running and will not run again. Cancel() from within `fn` itself does not wait.
//     Cancel while holding a lock that `fn` takes would deadlock: don't.
//   - The thread starts with the first scheduled callback and is joined by Stop() (or the
//     destructor), which waits for a running callback and drops those not yet run. Handles may
//     outlive the Timer (cancelling then does nothing); scheduling after the Timer stopped yields a
//     handle that never runs.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace zintra::utils {

class Clock;

class Timer {
 public:
  // `clock` must outlive the Timer.
  explicit Timer(const Clock& clock);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // See the contract. Idempotent; not from within a callback.
  void Stop();

  struct State;

  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    ~Handle() { Cancel(); }
    // See the contract above. Idempotent.
    void Cancel();

   private:
    friend class Timer;
    Handle(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  [[nodiscard]] Handle After(absl::Duration delay, std::function<void()> fn);
  [[nodiscard]] Handle Every(absl::Duration interval, std::function<void()> fn);

  // Callbacks scheduled and not cancelled (running ones included); for tests that must know
  // a worker is in place before they advance a fake clock.
  int Scheduled() const;

 private:
  Handle Schedule(absl::Duration delay, absl::Duration interval, std::function<void()> fn);
  void Loop();

  const Clock& clock_;  // not owned
  const std::shared_ptr<State> state_;
  // Started by the first Schedule and taken by Stop, both under the state's lock.
  std::thread thread_;
};

// TimerEntries: the timer entries of an owner whose scheduled work outlives the call that set
// it up, ended together. Add() keeps an entry until CancelAll(); once CancelAll() has begun,
// Add() cancels the entry it is given and returns false, so nothing is scheduled after the
// end. CancelAll() cancels every entry (waiting for a running callback, see Handle::Cancel)
// with the lock released, so callbacks may take locks of their own; it must not be called
// with a lock those callbacks take. Idempotent.
//
// Thread-safe.
class TimerEntries {
 public:
  [[nodiscard]] bool Add(Timer::Handle entry) ABSL_LOCKS_EXCLUDED(mu_);
  void CancelAll() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  absl::Mutex mu_;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<Timer::Handle> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zintra::utils
