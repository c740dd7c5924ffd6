#include "lib/utils/timer.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "lib/utils/clock.h"
#include "lib/zintrasync/event.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"

namespace zintra::utils {
namespace {

using testutil::Eventually;

// What the callbacks did, in order.
class Trace {
 public:
  std::function<void()> Add(std::string what) {
    return [this, what] {
      absl::MutexLock lock(&mu_);
      log_.push_back(what);
    };
  }
  std::vector<std::string> Get() const {
    absl::MutexLock lock(&mu_);
    return log_;
  }
  size_t Size() const { return Get().size(); }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> log_ ABSL_GUARDED_BY(mu_);
};

TEST(TimerTest, RunsInDueOrderAndTiesInScheduleOrder) {
  testutil::FakeClock clock;
  Trace trace;
  Timer& timer = clock.timer();
  Timer::Handle late = timer.After(absl::Seconds(3), trace.Add("late"));
  Timer::Handle a = timer.After(absl::Seconds(2), trace.Add("a"));
  Timer::Handle first = timer.After(absl::Seconds(1), trace.Add("first"));
  Timer::Handle b = timer.After(absl::Seconds(2), trace.Add("b"));
  Timer::Handle c = timer.After(absl::Seconds(2), trace.Add("c"));

  clock.Advance(absl::Milliseconds(999));
  // The loop is parked on the clock again: nothing was due.
  ASSERT_TRUE(clock.WaitForWaiters(1, absl::Seconds(5)));
  EXPECT_TRUE(trace.Get().empty());

  clock.Advance(absl::Seconds(1) + absl::Milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return trace.Size() == 4; }));
  ASSERT_TRUE(clock.WaitForWaiters(1, absl::Seconds(5)));
  EXPECT_EQ(trace.Get(), (std::vector<std::string>{"first", "a", "b", "c"}));
  EXPECT_EQ(timer.Scheduled(), 1);

  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return trace.Size() == 5; }));
  EXPECT_EQ(trace.Get().back(), "late");
  EXPECT_EQ(timer.Scheduled(), 0);
}

TEST(TimerTest, EveryWaitsItsIntervalAfterEachRun) {
  testutil::FakeClock clock;
  Trace trace;
  std::atomic<int> runs{0};
  Timer::Handle h = clock.timer().Every(absl::Seconds(10), [&] { ++runs; });
  Timer::Handle other = clock.timer().Every(absl::Seconds(4), trace.Add("other"));

  // Two periods' worth at once runs the callback once, not twice: the next run is due an
  // interval after this one ended, as a wait-then-act loop behaves.
  clock.Advance(absl::Seconds(20));
  ASSERT_TRUE(Eventually([&] { return runs == 1 && trace.Size() == 1; }));
  ASSERT_TRUE(clock.WaitForWaiters(1, absl::Seconds(5)));
  EXPECT_EQ(runs, 1);

  clock.Advance(absl::Seconds(9));
  ASSERT_TRUE(Eventually([&] { return trace.Size() == 2; }));  // "other" due 4 s after
  ASSERT_TRUE(clock.WaitForWaiters(1, absl::Seconds(5)));
  EXPECT_EQ(runs, 1);
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
}

TEST(TimerTest, CancelledCallbacksNeverRun) {
  testutil::FakeClock clock;
  Trace trace;
  Timer& timer = clock.timer();
  Timer::Handle once = timer.After(absl::Seconds(1), trace.Add("once"));
  Timer::Handle every = timer.Every(absl::Seconds(1), trace.Add("every"));
  Timer::Handle kept = timer.After(absl::Seconds(1), trace.Add("kept"));
  { Timer::Handle dropped = timer.After(absl::Seconds(1), trace.Add("dropped")); }
  once.Cancel();
  once.Cancel();            // idempotent
  every = Timer::Handle();  // assignment cancels what the handle held
  EXPECT_EQ(timer.Scheduled(), 1);

  clock.Advance(absl::Seconds(5));
  ASSERT_TRUE(Eventually([&] { return trace.Size() == 1; }));
  EXPECT_EQ(timer.Scheduled(), 0);
  EXPECT_EQ(trace.Get(), std::vector<std::string>{"kept"});
}

TEST(TimerTest, EntriesEndTogetherAndRefuseNewOnesAfterwards) {
  testutil::FakeClock clock;
  Trace trace;
  Timer& timer = clock.timer();
  TimerEntries entries;
  ASSERT_TRUE(entries.Add(timer.Every(absl::Seconds(1), trace.Add("a"))));
  ASSERT_TRUE(entries.Add(timer.After(absl::Seconds(2), trace.Add("b"))));
  EXPECT_EQ(timer.Scheduled(), 2);
  entries.CancelAll();
  EXPECT_EQ(timer.Scheduled(), 0);
  EXPECT_FALSE(entries.Add(timer.After(absl::Seconds(1), trace.Add("late"))));
  EXPECT_EQ(timer.Scheduled(), 0);
  entries.CancelAll();  // idempotent
  clock.Advance(absl::Seconds(5));
  EXPECT_EQ(trace.Size(), 0u);
}

TEST(TimerTest, CancelWaitsForARunningCallback) {
  testutil::FakeClock clock;
  zintrasync::Event started, release;
  std::atomic<bool> finished{false};
  Timer::Handle h = clock.timer().Every(absl::Seconds(1), [&] {
    started.Fire();
    release.Done().Wait();
    finished = true;
  });
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(started.Done().WaitFor(absl::Seconds(5)));

  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    h.Cancel();
    cancelled = true;
  });
  // Cancel must not return while the callback runs.
  EXPECT_FALSE(Eventually([&] { return cancelled.load(); }, absl::Milliseconds(50)));
  release.Fire();
  canceller.join();
  EXPECT_TRUE(finished);

  // ... and the periodic callback is gone for good.
  EXPECT_EQ(clock.timer().Scheduled(), 0);
}

TEST(TimerTest, CallbackMayCancelItselfAndSchedule) {
  testutil::FakeClock clock;
  Trace trace;
  Timer& timer = clock.timer();
  Timer::Handle self;
  Timer::Handle next;
  std::atomic<int> runs{0};
  self = timer.Every(absl::Seconds(1), [&] {
    if (++runs == 2) {
      self.Cancel();  // from within: must not wait for itself
      next = timer.After(absl::Seconds(1), trace.Add("next"));
    }
  });
  // A run has ended once the loop waits on the clock again (it stops waiting before a run).
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return runs == 1 && clock.Waiters() == 1; }));
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return runs == 2 && clock.Waiters() == 1; }));
  EXPECT_EQ(timer.Scheduled(), 1);  // `next` only
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return trace.Size() == 1; }));
  EXPECT_EQ(timer.Scheduled(), 0);
}

TEST(TimerTest, StopDropsPendingAndLaterSchedulesNeverRun) {
  testutil::FakeClock clock;
  Trace trace;
  auto timer = std::make_unique<Timer>(clock);
  Timer::Handle pending = timer->After(absl::Seconds(1), trace.Add("pending"));
  timer->Stop();
  Timer::Handle late = timer->After(absl::ZeroDuration(), trace.Add("late"));
  EXPECT_EQ(timer->Scheduled(), 0);
  timer.reset();
  clock.Advance(absl::Seconds(2));
  pending.Cancel();  // handles outlive their timer safely
  EXPECT_TRUE(trace.Get().empty());
}

TEST(TimerTest, RealClockRunsOnItsSharedTimer) {
  Trace trace;
  const Clock& clock = RealClock::Get();
  EXPECT_EQ(&clock.timer(), &RealClock::Get().timer());
  Timer::Handle h = clock.timer().After(absl::Milliseconds(5), trace.Add("real"));
  ASSERT_TRUE(Eventually([&] { return trace.Size() == 1; }));
}

}  // namespace
}  // namespace zintra::utils
