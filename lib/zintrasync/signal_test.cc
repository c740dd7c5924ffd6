#include "lib/zintrasync/signal.h"

#include <atomic>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lib/zintrasync/event.h"

namespace zintra::zintrasync {
namespace {

TEST(SignalTest, WaitAnyPicksFirstReadyOrTimesOut) {
  Signal a, b, c;
  b.Set();
  c.Set();
  EXPECT_EQ(WaitAny(absl::ZeroDuration(), {&a, &b, &c}), 1);
  EXPECT_EQ(WaitAny(absl::Seconds(10), {nullptr, &c}), 1);
  b.Reset();
  c.Reset();
  const absl::Time start = absl::Now();
  EXPECT_EQ(WaitAny(absl::Milliseconds(20), {&a, &b, nullptr}), kWaitTimeout);
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(20));
  EXPECT_EQ(WaitAny(absl::ZeroDuration(), std::vector<const Signal*>{}), kWaitTimeout);
}

TEST(SignalTest, WaitAnyWakesOnLaterSet) {
  Signal a, b;
  std::thread setter([&] { b.Set(); });
  EXPECT_EQ(WaitAny(absl::Seconds(10), {&a, &b}), 1);
  setter.join();
}

// A waiter woken by a signal that another thread resets before it looks keeps waiting.
TEST(SignalTest, ResetBeforeWakeKeepsWaiting) {
  Signal a, b;
  a.Set();
  a.Reset();
  std::thread t([&] { b.Set(); });
  EXPECT_EQ(WaitAny(absl::Seconds(10), {&a, &b}), 1);
  t.join();
}

// Many rounds of wait/set races over several signals: a lost wake-up shows as a round that
// reaches its (generous) time-out.
TEST(SignalTest, StressNoLostWakeups) {
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    Signal s[3];
    std::thread setter([&] { s[round % 3].Set(); });
    const int got = WaitAny(absl::Seconds(10), {&s[0], &s[1], &s[2]});
    setter.join();
    ASSERT_EQ(got, round % 3) << "round " << round;
  }
}

TEST(SignalTest, ManyWaitersOneSet) {
  Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.emplace_back([&] {
      if (s.WaitFor(absl::Seconds(10))) woke++;
    });
  }
  s.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 16);
}

TEST(EventTest, FireOnceAndStayReady) {
  Event e;
  EXPECT_FALSE(e.HasFired());
  EXPECT_FALSE(e.Done().IsReady());
  EXPECT_TRUE(e.Fire());
  EXPECT_FALSE(e.Fire());
  EXPECT_TRUE(e.HasFired());
  // A waiter that starts after the fire returns at once.
  EXPECT_TRUE(e.Done().WaitFor(absl::ZeroDuration()));
  EXPECT_EQ(WaitAny(absl::InfiniteDuration(), {&e.Done()}), 0);
}

TEST(EventTest, ConcurrentFireHasOneWinnerAndAllSeeItFired) {
  for (int round = 0; round < 200; ++round) {
    Event e;
    std::atomic<int> winners{0};
    std::atomic<int> saw_unfired{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (e.Fire()) winners++;
        // Fire() returns only after the event has fired, whoever won.
        if (!e.HasFired() || !e.Done().IsReady()) saw_unfired++;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1);
    ASSERT_EQ(saw_unfired.load(), 0);
  }
}

}  // namespace
}  // namespace zintra::zintrasync
