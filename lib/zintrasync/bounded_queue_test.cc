#include "lib/zintrasync/bounded_queue.h"

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace zintra::zintrasync {
namespace {

TEST(BoundedQueueTest, FifoWithinCapacity) {
  BoundedQueue<std::unique_ptr<int>> q(2);  // move-only items work
  EXPECT_FALSE(q.Readable().IsReady());
  EXPECT_TRUE(q.TryPut(std::make_unique<int>(1)));
  EXPECT_TRUE(q.Put(std::make_unique<int>(2), absl::Seconds(1)));
  EXPECT_TRUE(q.Readable().IsReady());
  EXPECT_FALSE(q.TryPut(std::make_unique<int>(3)));
  const absl::Time start = absl::Now();
  EXPECT_FALSE(q.Put(std::make_unique<int>(3), absl::Milliseconds(20)));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(20));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(**q.TryTake(), 1);
  EXPECT_EQ(**q.Take(Context::Background()), 2);
  EXPECT_FALSE(q.TryTake().has_value());
  EXPECT_FALSE(q.Readable().IsReady());
}

TEST(BoundedQueueTest, HandOffNeedsATaker) {
  BoundedQueue<int> q(0);
  EXPECT_FALSE(q.TryPut(1));
  EXPECT_FALSE(q.Put(1, absl::Milliseconds(10)));
  EXPECT_FALSE(q.Readable().IsReady());

  std::thread taker([&] { EXPECT_EQ(q.Take(Context::Background()), 7); });
  EXPECT_TRUE(q.Put(7, absl::Seconds(10)));
  taker.join();

  // A waiting producer makes the queue readable and is served by TryTake.
  std::thread producer([&] { EXPECT_TRUE(q.Put(8, absl::Seconds(10))); });
  ASSERT_EQ(WaitAny(absl::Seconds(10), {&q.Readable()}), 0);
  EXPECT_EQ(q.TryTake(), 8);
  producer.join();
  EXPECT_FALSE(q.Readable().IsReady());
}

TEST(BoundedQueueTest, WaitingProducerMovesInWhenRoomIsMade) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPut(1));
  std::thread producer([&] { EXPECT_TRUE(q.Put(2, absl::Seconds(10))); });
  // Whether the producer is parked before the first Take or comes after it, order holds.
  EXPECT_EQ(q.Take(Context::Background()), 1);
  EXPECT_EQ(q.Take(Context::Background()), 2);
  producer.join();
}

TEST(BoundedQueueTest, TakeEndsWithContextButKeepsPresentItems) {
  BoundedQueue<int> q(1);
  ContextPtr ctx = Context::WithTimeout(Context::Background(), absl::Milliseconds(20));
  EXPECT_FALSE(q.Take(ctx).has_value());
  ASSERT_TRUE(q.TryPut(5));
  EXPECT_EQ(q.Take(ctx), 5);  // already there: returned despite the ended context
  EXPECT_FALSE(q.Take(ctx).has_value());
}

// Producers and consumers hammer queues of several capacities; every item a Put reported
// delivered must be received exactly once, and nothing else.
TEST(BoundedQueueTest, StressExactDelivery) {
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{8}}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 6, kConsumers = 4, kPerProducer = 1500;
    BoundedQueue<int> q(capacity);
    ContextPtr stop = Context::WithCancel(Context::Background());
    std::vector<std::atomic<int>> received(kProducers * kPerProducer);
    std::vector<std::atomic<bool>> accepted(kProducers * kPerProducer);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&, c] {
        for (;;) {
          std::optional<int> v;
          if (c % 2 == 0) {
            v = q.Take(stop);
          } else if (WaitAny(absl::Milliseconds(1), {&q.Readable(), &stop->Done()}) == 0) {
            v = q.TryTake();
            if (!v) continue;
          }
          if (!v) {
            if (stop->IsDone()) return;
            continue;
          }
          received[*v]++;
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          const int id = p * kPerProducer + i;
          // Short and zero time-outs exercise the give-up path against concurrent takers.
          const absl::Duration timeout =
              i % 3 == 0 ? absl::ZeroDuration() : absl::Microseconds(200);
          accepted[id] = q.Put(id, timeout);
        }
      });
    }
    for (auto& t : producers) t.join();
    // Drain what is still buffered before stopping the consumers.
    while (WaitAny(absl::ZeroDuration(), {&q.Readable()}) == 0) std::this_thread::yield();
    stop->Cancel();
    for (auto& t : threads) t.join();
    int delivered = 0;
    for (size_t id = 0; id < received.size(); ++id) {
      ASSERT_EQ(received[id].load(), accepted[id].load() ? 1 : 0) << "item " << id;
      delivered += received[id].load();
    }
    EXPECT_GT(delivered, 0);
  }
}

}  // namespace
}  // namespace zintra::zintrasync
