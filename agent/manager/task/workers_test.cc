#include "agent/manager/task/workers.h"

#include <atomic>

#include "gtest/gtest.h"
#include "lib/zintrasync/event.h"
#include "test/util/eventually.h"

namespace zintra::task {
namespace {

TEST(WorkersTest, EveryFunctionRunsAtOnceEvenWhenAllOthersBlock) {
  Workers w;
  zintrasync::Event release;
  std::atomic<int> running{0};
  constexpr int kN = 20;
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(w.Go([&] {
                   ++running;
                   release.Done().Wait();
                   --running;
                 }).ok());
  }
  EXPECT_TRUE(testutil::Eventually([&] { return running.load() == kN; }));
  release.Fire();
  w.JoinAll();
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(w.Count(), 0u);
}

TEST(WorkersTest, IdleThreadsAreReusedAndEndAfterTheIdleTimeout) {
  Workers w(absl::Milliseconds(200));
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(w.Go([&] { ++done; }).ok());
    ASSERT_TRUE(testutil::Eventually([&] { return done.load() == i + 1; }));
  }
  // One after another: the idle thread served them (a second one at most, when a Go() came
  // before the first had gone back to wait).
  EXPECT_LE(w.Count(), 2u);
  EXPECT_TRUE(testutil::Eventually([&] { return w.Count() == 0; }));
}

TEST(WorkersTest, JoinAllWaitsForWorkGivenByRunningFunctions) {
  Workers w;
  std::atomic<int> done{0};
  zintrasync::Event release;
  ASSERT_TRUE(w.Go([&] {
                 release.Done().Wait();
                 (void)w.Go([&] { ++done; });
                 ++done;
               }).ok());
  std::thread joiner([&] { w.JoinAll(); });
  release.Fire();
  joiner.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(w.Count(), 0u);
}

}  // namespace
}  // namespace zintra::task
