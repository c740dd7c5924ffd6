#include "lib/zintrasync/context.h"

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "test/util/eventually.h"
#include "test/util/threads.h"

namespace zintra::zintrasync {
namespace {

// Status equality compares the message as well as the code, so a reworded error fails these tests.
const absl::Status kCanceled = absl::CancelledError("context canceled");
const absl::Status kDeadline = absl::DeadlineExceededError("context deadline exceeded");

using testutil::ThreadsNamed;

TEST(ContextTest, BackgroundIsNeverCancelled) {
  ContextPtr bg = Context::Background();
  EXPECT_EQ(bg, Context::Background());
  bg->Cancel();
  EXPECT_FALSE(bg->IsDone());
  EXPECT_TRUE(bg->Err().ok());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_TRUE(bg->OutgoingMetadata().empty());
}

TEST(ContextTest, CancellationFlowsDownOnly) {
  ContextPtr root = Context::WithCancel(Context::Background());
  ContextPtr mid = Context::WithCancel(root);
  // An hour is far beyond the test's run time, so only the explicit Cancel() can end the leaf.
  ContextPtr leaf = Context::WithTimeout(mid, absl::Hours(1));
  ContextPtr sibling = Context::WithCancel(root);

  leaf->Cancel();
  EXPECT_EQ(leaf->Err(), kCanceled);
  EXPECT_FALSE(mid->IsDone());

  mid->Cancel();
  EXPECT_TRUE(mid->Done().IsReady());
  EXPECT_FALSE(root->IsDone());
  EXPECT_FALSE(sibling->IsDone());

  root->Cancel();
  EXPECT_EQ(sibling->Err(), kCanceled);
  // Born of a cancelled parent: cancelled at once.
  ContextPtr late = Context::WithCancel(root);
  EXPECT_EQ(late->Err(), kCanceled);
  EXPECT_TRUE(IsContextError(late->Err()));
  // The code alone is not enough: a cancelled status with another message must not pass for a
  // context's own error.
  EXPECT_FALSE(IsContextError(absl::CancelledError("other")));
  EXPECT_FALSE(IsContextError(absl::OkStatus()));
}

TEST(ContextTest, DeadlineExpiresAndChildrenInheritTheError) {
  ContextPtr ctx = Context::WithTimeout(Context::Background(), absl::Milliseconds(20));
  ContextPtr child = Context::WithCancel(ctx);
  ASSERT_TRUE(child->WaitFor(absl::Seconds(10)));
  EXPECT_EQ(ctx->Err(), kDeadline);
  EXPECT_EQ(child->Err(), kDeadline);
  EXPECT_TRUE(IsContextError(child->Err()));
  // A later Cancel() does not change the reason.
  ctx->Cancel();
  EXPECT_EQ(ctx->Err(), kDeadline);
}

TEST(ContextTest, DeadlineInPastCancelsAtOnce) {
  ContextPtr ctx = Context::WithDeadline(Context::Background(), absl::Now() - absl::Seconds(1));
  // Nothing waits here, so the error must be set before WithDeadline() returns.
  EXPECT_EQ(ctx->Err(), kDeadline);
}

TEST(ContextTest, EarlierDeadlineWins) {
  // One shared reading of the clock lets the deadlines be compared exactly; with limits of 1 h on
  // the parent and 2 h on the child, the child must report now + 1 h.
  const absl::Time now = absl::Now();
  const struct {
    const char* name;
    absl::Duration parent;
    absl::Duration child;
    absl::Duration want;
  } cases[] = {
      {"parent earlier", absl::Hours(1), absl::Hours(2), absl::Hours(1)},
      {"child earlier", absl::Hours(2), absl::Hours(1), absl::Hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr parent = Context::WithDeadline(Context::Background(), now + c.parent);
    ContextPtr child = Context::WithDeadline(parent, now + c.child);
    // Dereferencing an empty optional is undefined, so the test stops here if there is no
    // deadline.
    ASSERT_TRUE(child->Deadline().has_value());
    EXPECT_EQ(*child->Deadline(), now + c.want);
    EXPECT_EQ(*Context::WithCancel(child)->Deadline(), now + c.want);
  }
}

TEST(ContextTest, InfiniteTimeoutMeansNoDeadline) {
  ContextPtr ctx = Context::WithTimeout(Context::Background(), absl::InfiniteDuration());
  // An infinite timeout shows up as an empty optional, not as absl::InfiniteFuture().
  EXPECT_FALSE(ctx->Deadline().has_value());
  EXPECT_FALSE(ctx->IsDone());
}

TEST(ContextTest, MetadataInheritedUnlessReplaced) {
  ContextPtr with = Context::WithMetadata(Context::Background(), {{"ttl", "3"}});
  ContextPtr child = Context::WithTimeout(with, absl::Hours(1));
  EXPECT_EQ(child->OutgoingMetadata(), (Metadata{{"ttl", "3"}}));
  ContextPtr replaced = Context::WithMetadata(child, {{"ttl", "4"}});
  // The list is replaced whole: a merge would leave both "3" and "4" under "ttl".
  EXPECT_EQ(replaced->OutgoingMetadata(), (Metadata{{"ttl", "4"}}));
  // Replacing metadata keeps the cancellation link.
  with->Cancel();
  EXPECT_TRUE(replaced->IsDone());
}

TEST(ContextTest, OnCancelRunsOnceUnlessUnregistered) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  int ran = 0, unregistered_ran = 0;
  // The registration needs a name that lives past Cancel(); a discarded one would unregister its
  // callback at once.
  auto keep = ctx->OnCancel([&] { ran++; });
  {
    auto gone = ctx->OnCancel([&] { unregistered_ran++; });
  }
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(unregistered_ran, 0);
  // Registering on a cancelled context runs at once, on this thread.
  int late = 0;
  auto reg = ctx->OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, RegistrationDestructorWaitsForRunningCallback) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  absl::Notification started, release;
  std::atomic<bool> finished{false};
  // Held through a pointer so that another thread can run the destructor at a chosen moment.
  auto reg = std::make_unique<Context::CallbackRegistration>(ctx->OnCancel([&] {
    started.Notify();
    release.WaitForNotification();
    finished = true;
  }));
  std::thread canceller([&] { ctx->Cancel(); });
  // Without this wait the destructor could unregister the callback before it ran, and finished
  // would stay false.
  started.WaitForNotification();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    reg.reset();
    // The callback must have finished by the time the destructor returned.
    EXPECT_TRUE(finished.load());
    destroyed = true;
  });
  // The destroyer must stay blocked while the callback is held; give it time to get it wrong.
  const absl::Time until = absl::Now() + absl::Milliseconds(50);
  while (!destroyed.load() && absl::Now() < until) std::this_thread::yield();
  EXPECT_FALSE(destroyed.load());
  // Must come before the joins: the callback waits for this notification, and both threads wait
  // for the callback.
  release.Notify();
  destroyer.join();
  canceller.join();
  EXPECT_TRUE(destroyed.load());
}

TEST(ContextTest, RegistrationKeepsATemporaryChildLinkedToItsParent) {
  ContextPtr parent = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  // The child exists only as a temporary; the registration must keep it, and so its link to
  // the parent, alive.
  Context::CallbackRegistration reg =
      Context::WithMetadata(parent, {{"ttl", "1"}})->OnCancel([&] { runs++; });
  // The parent refers to its children only weakly, so the context held inside reg is all that
  // carries this cancellation to the callback.
  parent->Cancel();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ContextTest, RegistrationDestroyedFromItsOwnCallbackDoesNotDeadlock) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  // Declared before it is assigned so that the callback can capture it by reference and drop it.
  Context::CallbackRegistration reg;
  int ran = 0;
  reg = ctx->OnCancel([&] {
    ran++;
    // The old registration is released on the thread running its callback, where waiting for that
    // callback would never end.
    reg = Context::CallbackRegistration();
  });
  ctx->Cancel();
  EXPECT_EQ(ran, 1);
}

TEST(ContextTest, ChildDroppedInsideParentCancellation) {
  // The parent's callback holds the last reference to the child: the child's destructor then
  // unregisters from the parent on the cancelling thread itself.
  ContextPtr parent = Context::WithCancel(Context::Background());
  ContextPtr child = Context::WithCancel(parent);
  std::weak_ptr<Context> weak = child;
  Context::CallbackRegistration reg;
  reg = child->OnCancel([&] {
    reg = Context::CallbackRegistration();  // a registration keeps its context alive
    child.reset();
  });
  parent->Cancel();
  // Expiry also shows that any reference the cancelling code took for itself is gone once Cancel()
  // returns.
  EXPECT_TRUE(weak.expired());
}

// Builds and cancels trees while other threads register and drop callbacks and children.
// Sanitizers catch the races; counts catch lost or doubled callbacks.
TEST(ContextTest, StressCancelTreesWhileRegistering) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    ContextPtr root = Context::WithCancel(Context::Background());
    std::atomic<int> registered{0}, ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each round and thread gets its own seed (round 1, thread 2 gives 8), so the random
        // choices repeat from run to run even though the interleaving does not.
        std::mt19937 rng(round * kThreads + t);
        // Timeouts of 0, 1 or 2 ms let deadlines expire while callbacks are still being
        // registered.
        ContextPtr mine = Context::WithTimeout(root, absl::Milliseconds(rng() % 3));
        std::vector<Context::CallbackRegistration> regs;
        for (int i = 0; i < 20; ++i) {
          // The local pointer goes away with each iteration, after which the registration alone
          // keeps the child alive.
          ContextPtr child = Context::WithCancel(rng() % 2 ? mine : root);
          regs.push_back(child->OnCancel([&] { ran++; }));
          registered++;
          if (rng() % 4 == 0) regs.erase(regs.begin());  // unregister, maybe mid-cancel
          if (rng() % 7 == 0) child->Cancel();
        }
        regs.clear();
      });
    }
    std::thread canceller([&] { root->Cancel(); });
    for (auto& t : threads) t.join();
    canceller.join();
    // Compared only after the joins, because a callback can run before its registered++ does. The
    // counts need not match, since a callback dropped in time never runs; at most 6 * 20 = 120 are
    // registered per round.
    EXPECT_LE(ran.load(), registered.load());
    EXPECT_TRUE(root->IsDone());
  }
}

TEST(ContextTest, ManyDeadlinesFireInOrderOnOneTimer) {
  std::vector<ContextPtr> ctxs;
  for (int i = 0; i < 50; ++i) {
    // Timeouts shrink from 50 ms to 1 ms, so later contexts tend to be due before those already
    // queued, and the timer has to move its next wake-up forward.
    ctxs.push_back(Context::WithTimeout(Context::Background(), absl::Milliseconds(50 - i)));
  }
  // Disarmed timers must not fire on a dead context.
  for (int i = 0; i < 50; ++i) Context::WithTimeout(Context::Background(), absl::Milliseconds(1));
  for (const auto& c : ctxs) {
    ASSERT_TRUE(c->WaitFor(absl::Seconds(10)));
    EXPECT_EQ(c->Err(), kDeadline);
  }
}

TEST(ContextTest, DeadlineThreadRunsOnlyWhileDeadlinesArePending) {
  const auto deadline_threads = [] { return ThreadsNamed("ctx-deadline"); };
  SetDeadlineThreadLinger(absl::Milliseconds(50));
  // One left by another test ends within the (now short) linger time.
  ASSERT_TRUE(testutil::Eventually([&] { return deadline_threads() == 0; }));

  // Started by a deadline, gone after it fired, started again by the next one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ContextPtr ctx = Context::WithTimeout(Context::Background(), absl::Milliseconds(20));
    ASSERT_TRUE(ctx->WaitFor(absl::Seconds(10)));
    EXPECT_EQ(ctx->Err(), kDeadline);
    ASSERT_TRUE(testutil::Eventually([&] { return deadline_threads() == 0; }));
  }

  // A far deadline disarmed early: the thread goes after the linger time, not at the deadline.
  ContextPtr far = Context::WithTimeout(Context::Background(), absl::Hours(1));
  ASSERT_TRUE(testutil::Eventually([&] { return deadline_threads() == 1; }));
  far.reset();
  EXPECT_TRUE(testutil::Eventually([&] { return deadline_threads() == 0; }));

  // Deadlines armed while the thread is leaving (no linger at all) still fire.
  SetDeadlineThreadLinger(absl::ZeroDuration());
  for (int i = 0; i < 200; ++i) {
    ContextPtr ctx = Context::WithTimeout(Context::Background(), absl::Microseconds(i % 3 * 500));
    ASSERT_TRUE(ctx->WaitFor(absl::Seconds(10))) << i;
  }
  SetDeadlineThreadLinger(absl::Seconds(10));
}

}  // namespace
}  // namespace zintra::zintrasync
