#include "agent/rpc/remote/executor.h"

#include <atomic>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "test/util/eventually.h"

namespace zintra::remoterpc {
namespace {

TEST(RemoteExecutorTest, TimedClosuresRunInDueOrder) {
  Executor ex(1, 16);
  absl::Mutex mu;
  std::vector<int> order;
  absl::Notification done;
  auto record = [&](int i) {
    absl::MutexLock lock(&mu);
    order.push_back(i);
    if (order.size() == 3) done.Notify();
  };
  ASSERT_TRUE(ex.PostAfter(absl::Milliseconds(60), [&] { record(3); }));
  ASSERT_TRUE(ex.PostAfter(absl::Milliseconds(20), [&] { record(2); }));
  ASSERT_TRUE(ex.Post([&] { record(1); }));
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(10)));
  absl::MutexLock lock(&mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RemoteExecutorTest, AdmissionIsBoundedAndStopDropsWaitingWork) {
  Executor ex(1, 2);
  absl::Notification release, running;
  ASSERT_TRUE(ex.Post([&] {
    running.Notify();
    release.WaitForNotification();
  }));
  running.WaitForNotification();
  std::atomic<int> ran{0};
  auto shared = std::make_shared<int>(0);
  EXPECT_TRUE(ex.TryPost([&, shared] { ++ran; }));
  EXPECT_TRUE(ex.TryPost([&, shared] { ++ran; }));
  EXPECT_FALSE(ex.TryPost([&] { ++ran; }));      // two already wait
  EXPECT_TRUE(ex.Post([&, shared] { ++ran; }));  // continuations are not refused
  EXPECT_TRUE(ex.PostAfter(absl::Hours(1), [&, shared] { ++ran; }));
  release.Notify();
  ex.Stop();
  EXPECT_FALSE(ex.Post([&] { ++ran; }));
  // Whatever did not run was destroyed, not leaked.
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_LE(ran.load(), 3);
}

TEST(RemoteExecutorTest, WorkersStartOnDemandUpToTheBoundAndEndWhenIdle) {
  Executor ex(3, 16, absl::Milliseconds(50));
  EXPECT_EQ(ex.threads(), 0);
  absl::Notification release;
  std::atomic<int> running{0}, peak{0}, ran{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ex.Post([&] {
      const int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      release.WaitForNotification();
      --running;
      ++ran;
    }));
  }
  ASSERT_TRUE(testutil::Eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(ex.threads(), 3);
  release.Notify();
  ASSERT_TRUE(testutil::Eventually([&] { return ran.load() == 5; }));
  EXPECT_EQ(peak.load(), 3);
  ASSERT_TRUE(testutil::Eventually([&] { return ex.threads() == 0; }));

  // With every worker gone, a timed closure still gets one, which waits for it to be due.
  absl::Notification timed;
  ASSERT_TRUE(ex.PostAfter(absl::Milliseconds(20), [&] { timed.Notify(); }));
  EXPECT_EQ(ex.threads(), 1);
  ASSERT_TRUE(timed.WaitForNotificationWithTimeout(absl::Seconds(10)));
  ASSERT_TRUE(testutil::Eventually([&] { return ex.threads() == 0; }));
}

}  // namespace
}  // namespace zintra::remoterpc
