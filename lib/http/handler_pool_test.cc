#include "lib/http/handler_pool.h"

#include <atomic>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "test/util/eventually.h"

namespace zintra::http::internal {
namespace {

// Threads that end after their idle time leave the others waiting: with the idle time counted
// from each thread's last task and no wake-up on an exit, no idle thread ever wakes without
// work, and the pool drains to no thread.
TEST(HandlerPoolTest, IdleThreadsEndWithoutWakingEachOther) {
  constexpr int kThreads = 8;
  HandlerPool pool(kThreads, 0, absl::Milliseconds(50));
  absl::Notification release;
  struct Release {  // a failed assertion must not leave the pool's threads blocked
    absl::Notification& n;
    ~Release() {
      if (!n.HasBeenNotified()) n.Notify();
    }
  } guard{release};
  std::atomic<int> running{0};
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      running.fetch_add(1);
      release.WaitForNotification();
    })) << i;
  }
  ASSERT_TRUE(testutil::Eventually([&] { return running.load() == kThreads; }));
  EXPECT_EQ(pool.threads(), static_cast<size_t>(kThreads));
  EXPECT_FALSE(pool.Submit([] {}));  // every thread busy, no queue
  guard.n.Notify();

  ASSERT_TRUE(testutil::Eventually([&] { return pool.threads() == 0; }));
  EXPECT_EQ(pool.idle_wakeups(), 0u);

  // The pool starts threads again after draining, and Stop() runs what is queued.
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] { ran.fetch_add(1); }));
  pool.Stop();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace zintra::http::internal
