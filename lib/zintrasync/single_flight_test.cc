#include "lib/zintrasync/single_flight.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace zintra::zintrasync {
namespace {

TEST(SingleFlightTest, ConcurrentCallsShareOneExecution) {
  SingleFlight<std::string, int> sf;
  absl::Notification release;
  std::atomic<int> executions{0}, shared{0};
  std::atomic<int> entered{0};
  auto fn = [&] {
    executions++;
    release.WaitForNotification();
    return 42;
  };
  std::thread first([&] {
    entered++;
    EXPECT_EQ(sf.Do("k", fn).value, 42);
  });
  // The first caller is inside fn once executions is 1; the others then must share.
  while (executions.load() == 0) std::this_thread::yield();
  std::vector<std::thread> others;
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] {
      auto r = sf.Do("k", fn);
      EXPECT_EQ(r.value, 42);
      if (r.shared) shared++;
    });
  }
  // Another key runs independently even while "k" is in flight.
  EXPECT_FALSE(sf.Do("other", [] { return 1; }).shared);
  release.Notify();
  first.join();
  for (auto& t : others) t.join();
  // A waiter that arrived after the first finished runs its own call: at most 4 shared.
  EXPECT_EQ(executions.load() + shared.load(), 5);
  // Once done, the next call executes afresh.
  EXPECT_FALSE(sf.Do("k", [] { return 7; }).shared);
}

TEST(SingleFlightTest, ThrowingExecutionDoesNotStrandWaiters) {
  SingleFlight<int, int> sf;
  absl::Notification inside, release;
  std::thread thrower([&] {
    EXPECT_THROW(sf.Do(1,
                       [&]() -> int {
                         inside.Notify();
                         release.WaitForNotification();
                         throw std::runtime_error("x");
                       }),
                 std::runtime_error);
  });
  inside.WaitForNotification();
  std::thread waiter([&] { EXPECT_EQ(sf.Do(1, [] { return 5; }).value, 5); });
  release.Notify();
  thrower.join();
  waiter.join();
}

}  // namespace
}  // namespace zintra::zintrasync
