/*
 * Runs real threads through the group to check how errors, cancellation and joins behave. Workers
 * block in a 30-second wait on the context they are given, so a true result shows that a cancel
 * reached them. Atomics carry the outcome back to the test thread, which reads them after the
 * join.
 */
#include "lib/zintrasync/worker_group.h"

#include <atomic>

#include "gtest/gtest.h"

namespace zintra::zintrasync {
namespace {

TEST(WorkerGroupTest, FirstErrorCancelsTheRest) {
  ContextPtr parent = Context::WithCancel(Context::Background());
  WorkerGroup g(parent);
  std::atomic<int> exited_on_cancel{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const ContextPtr& ctx) {
      if (ctx->WaitFor(absl::Seconds(30))) exited_on_cancel++;
      return absl::OkStatus();
    });
  }
  g.Go([](const ContextPtr&) { return absl::InternalError("boom"); });
  EXPECT_EQ(g.Wait(), absl::InternalError("boom"));
  EXPECT_EQ(exited_on_cancel.load(), 3);
  // Cancellation travels down only: the group cancels its own derived context and leaves the
  // parent running.
  EXPECT_FALSE(parent->IsDone());
}

TEST(WorkerGroupTest, OkWorkersCancelNothingAndNestedGoIsJoined) {
  WorkerGroup g(Context::Background());
  std::atomic<int> ran{0};
  g.Go([&](const ContextPtr& ctx) {
    EXPECT_FALSE(ctx->IsDone());
    g.Go([&](const ContextPtr&) {
      ran++;
      return absl::OkStatus();
    });
    ran++;
    return absl::OkStatus();
  });
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(g.ctx()->IsDone());  // released once the group is over
}

TEST(WorkerGroupTest, ParentCancelReachesWorkersAndDestructorJoins) {
  ContextPtr parent = Context::WithCancel(Context::Background());
  std::atomic<bool> saw_cancel{false};
  {
    WorkerGroup g(parent);
    g.Go([&](const ContextPtr& ctx) {
      saw_cancel = ctx->WaitFor(absl::Seconds(30));
      return ctx->Err();
    });
    parent->Cancel();
  }
  // The end of the block ran the destructor, which joins the worker, so its store has happened by
  // now.
  EXPECT_TRUE(saw_cancel.load());
}

}  // namespace
}  // namespace zintra::zintrasync
