#include "lib/zintrasync/worker_group.h"

#include <atomic>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "lib/zintrasync/thread_name.h"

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

// The worker run on the caller's thread is a full member: its error cancels the others and
// is the group's result, and the others' errors count when it succeeds.
TEST(WorkerGroupTest, RunAndWaitRunsOnTheCallerAsAMember) {
  const struct {
    const char* name;
    absl::Status here, other;
    absl::Status want;
  } cases[] = {
      {"caller fails", absl::InternalError("here"), absl::OkStatus(), absl::InternalError("here")},
      {"other fails", absl::OkStatus(), absl::InternalError("other"), absl::InternalError("other")},
      {"both ok", absl::OkStatus(), absl::OkStatus(), absl::OkStatus()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerGroup g(Context::Background());
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> other_cancelled{false};
    g.Go([&](const ContextPtr& ctx) {
      if (!c.other.ok()) return c.other;
      other_cancelled = ctx->WaitFor(absl::Seconds(30));
      return absl::OkStatus();
    });
    EXPECT_EQ(g.RunAndWait([&](const ContextPtr& ctx) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      // A failing member elsewhere ends this one too.
      if (!c.other.ok()) {
        EXPECT_TRUE(ctx->WaitFor(absl::Seconds(30)));
      }
      if (c.here.ok() && c.other.ok()) g.Cancel();  // lets the other end
      return c.here;
    }),
              c.want);
    if (c.other.ok()) {
      EXPECT_TRUE(other_cancelled);
    }
  }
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

// A named worker carries its name (cut to the kernel's 15 bytes); an unnamed one, and the
// threads a worker starts, carry the name of the thread that started them.
TEST(WorkerGroupTest, WorkersAreNamed) {
  const std::string caller = ThisThreadName();
  std::string named, long_named, unnamed, nested;
  {
    WorkerGroup g(Context::Background());
    g.Go("pull", [&](const ContextPtr&) {
      named = ThisThreadName();
      std::thread t([&] { nested = ThisThreadName(); });
      t.join();
      return absl::OkStatus();
    });
    g.Go("a-rather-long-worker-name", [&](const ContextPtr&) {
      long_named = ThisThreadName();
      return absl::OkStatus();
    });
    g.Go([&](const ContextPtr&) {
      unnamed = ThisThreadName();
      return absl::OkStatus();
    });
    ASSERT_TRUE(g.Wait().ok());
  }
  EXPECT_EQ(named, "pull");
  EXPECT_EQ(nested, "pull");
  EXPECT_EQ(long_named, "a-rather-long-w");
  EXPECT_EQ(unnamed, caller);
}

}  // namespace
}  // namespace zintra::zintrasync
