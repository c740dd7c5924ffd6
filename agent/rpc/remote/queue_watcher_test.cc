#include "agent/rpc/remote/queue_watcher.h"

#include <atomic>
#include <memory>

#include "gtest/gtest.h"
#include "lib/zintrasync/bounded_queue.h"
#include "test/util/eventually.h"

namespace zintra::remoterpc {
namespace {

using TaskQueue = zintrasync::BoundedQueue<::remote::TaskRequest>;

::remote::TaskRequest Task(const char* tid) {
  ::remote::TaskRequest t;
  t.set_tid(tid);
  return t;
}

TEST(QueueWatcherTest, CallsBackWhenABoundedQueueFillsAndStopsWhenRemoved) {
  QueueWatcher watcher(absl::Milliseconds(5));
  auto q = std::make_shared<TaskQueue>(10);
  std::shared_ptr<ChildQueue> child = watcher.Wrap(q);
  std::atomic<int> calls{0};
  std::atomic<int> taken{0};
  // The consumer takes one task per call, as a stream busy writing would.
  child->SetReadyCallback([&] {
    ++calls;
    if (child->TryTake()) ++taken;
  });
  ASSERT_TRUE(q->TryPut(Task("t-1")));
  ASSERT_TRUE(q->TryPut(Task("t-2")));
  ASSERT_TRUE(q->TryPut(Task("t-3")));
  // A queue that stays readable is called again until it is empty.
  EXPECT_TRUE(testutil::Eventually([&] { return taken.load() == 3; }));

  // Once removed, the callback is not called again, also for tasks that keep coming.
  child->SetReadyCallback(nullptr);
  const int before = calls.load();
  ASSERT_TRUE(q->TryPut(Task("t-4")));
  std::atomic<bool> replaced_took{false};
  child->SetReadyCallback([&] {
    if (child->TryTake()) replaced_took = true;
  });
  EXPECT_TRUE(testutil::Eventually([&] { return replaced_took.load(); }));
  EXPECT_EQ(calls.load(), before);
  child->SetReadyCallback(nullptr);

  // The underlying queue lives as long as the wrapped one.
  std::weak_ptr<TaskQueue> weak = q;
  q.reset();
  EXPECT_FALSE(weak.expired());
  child.reset();
  EXPECT_TRUE(testutil::Eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace zintra::remoterpc
