#include "lib/zintrasync/on_demand.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lib/zintrasync/bounded_queue.h"
#include "lib/zintrasync/event.h"
#include "lib/zintrasync/thread_name.h"
#include "test/util/eventually.h"

namespace zintra::zintrasync {
namespace {

using testutil::Eventually;

// A queue drained by an on-demand worker, the shape every user has.
struct Drained {
  explicit Drained(size_t capacity, absl::Duration idle_exit)
      : queue(capacity),
        worker(
            "drainer", &queue.Readable(),
            [this](const ContextPtr&) {
              ++runs;
              name = ThisThreadName();
              while (queue.TryTake()) ++taken;
            },
            idle_exit) {}
  BoundedQueue<int> queue;
  std::atomic<int> runs{0};
  std::atomic<int> taken{0};
  std::string name;  // written by the worker only
  OnDemandWorker worker;
};

TEST(OnDemandWorkerTest, ThreadComesWithWorkAndGoesWhenIdle) {
  Drained d(10, absl::Milliseconds(20));
  ContextPtr ctx = Context::WithCancel(Context::Background());
  // Work that is there before the start is taken at the start.
  ASSERT_TRUE(d.queue.TryPut(1));
  d.worker.Notify();
  EXPECT_FALSE(d.worker.Running());
  d.worker.Start(ctx);
  ASSERT_TRUE(Eventually([&] { return d.taken == 1; }));
  ASSERT_TRUE(Eventually([&] { return !d.worker.Running(); }));
  EXPECT_EQ(d.name, "drainer");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(d.queue.TryPut(round));
    d.worker.Notify();
    ASSERT_TRUE(Eventually([&] { return d.taken == round + 2; }));
    ASSERT_TRUE(Eventually([&] { return !d.worker.Running(); }));
  }
  // While idle, nothing runs the body.
  const int runs = d.runs;
  absl::SleepFor(absl::Milliseconds(50));
  EXPECT_EQ(d.runs, runs);
}

// Producers put and notify just as the thread decides to end (an idle time of 1 ms makes that
// moment come often): every item is still taken.
TEST(OnDemandWorkerTest, NoWorkLostAsTheThreadEnds) {
  Drained d(1000, absl::Milliseconds(1));
  d.worker.Start(Context::Background());
  constexpr int kProducers = 4;
  constexpr int kItems = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        ASSERT_TRUE(d.queue.TryPut(i));
        d.worker.Notify();
        // Spread the puts over many of the thread's idle ends.
        if ((i + p) % 7 == 0) absl::SleepFor(absl::Microseconds(900 + 50 * p));
      }
    });
  }
  for (std::thread& t : producers) t.join();
  EXPECT_TRUE(Eventually([&] { return d.taken == kProducers * kItems; }));
  EXPECT_EQ(d.queue.size(), 0u);
}

// A hand-off's producer cannot make its item visible before it waits: with a KeepAlive held
// around the Put, every Put meets the taker, however short the idle time.
TEST(OnDemandWorkerTest, KeepAliveServesHandOffs) {
  Drained d(0, absl::Milliseconds(1));
  d.worker.Start(Context::Background());
  for (int i = 0; i < 200; ++i) {
    OnDemandWorker::Keep keep = d.worker.KeepAlive();
    ASSERT_TRUE(d.queue.Put(i, absl::Seconds(10))) << i;
    if (i % 5 == 0) absl::SleepFor(absl::Milliseconds(2));  // lets the thread end between puts
  }
  EXPECT_TRUE(Eventually([&] { return d.taken == 200; }));
  // Held, the thread stays past its idle time.
  {
    OnDemandWorker::Keep keep = d.worker.KeepAlive();
    absl::SleepFor(absl::Milliseconds(20));
    EXPECT_TRUE(d.worker.Running());
  }
  EXPECT_TRUE(Eventually([&] { return !d.worker.Running(); }));
}

// Stop and the context's end both end a thread that is busy in its body (after the body
// returns) and keep Notify from starting another.
TEST(OnDemandWorkerTest, StopAndContextEndJoinTheThread) {
  for (const bool by_ctx : {false, true}) {
    SCOPED_TRACE(by_ctx ? "context end" : "Stop");
    ContextPtr ctx = Context::WithCancel(Context::Background());
    Event in_body, release;
    std::atomic<int> runs{0};
    std::atomic<bool> returned{false};
    OnDemandWorker w("stopper", nullptr, [&](const ContextPtr&) {
      ++runs;
      in_body.Fire();
      release.Done().Wait();
      returned = true;
    });
    w.Start(ctx);
    w.Notify();
    ASSERT_TRUE(in_body.Done().WaitFor(absl::Seconds(10)));
    std::thread stopper([&] {
      if (by_ctx) ctx->Cancel();
      w.Stop();
    });
    release.Fire();
    stopper.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(w.Running());
    w.Notify();
    { OnDemandWorker::Keep keep = w.KeepAlive(); }
    EXPECT_FALSE(w.Running());
    EXPECT_EQ(runs, 1);
  }
  // A context that has ended before any work leaves nothing to join.
  ContextPtr ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  OnDemandWorker w("never", nullptr, [](const ContextPtr&) { ADD_FAILURE(); });
  w.Start(ended);
  w.Notify();
  EXPECT_FALSE(w.Running());
}

}  // namespace
}  // namespace zintra::zintrasync
