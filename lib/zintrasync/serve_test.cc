#include "lib/zintrasync/serve.h"

#include <thread>

#include "gtest/gtest.h"
#include "lib/zintrasync/signal.h"

namespace zintra::zintrasync {
namespace {

// A server whose loop ends when it is stopped: serve waits for `closed`, stop sets it.
struct FakeServer {
  Signal closed;
  absl::Status serve_result = absl::CancelledError("closed");
  std::thread::id stopped_on;
  int stops = 0;

  absl::Status Serve() {
    closed.Wait();
    return serve_result;
  }
  absl::Status Stop() {
    stopped_on = std::this_thread::get_id();
    ++stops;
    closed.Set();
    return absl::DeadlineExceededError("cut");
  }
};

// The stop runs once the context ends (at once when it has ended already), on a thread other
// than the serving one, and its result comes back beside the serve loop's.
TEST(ServeUntilDoneTest, ContextEndStartsTheStop) {
  for (const bool ended_before : {false, true}) {
    SCOPED_TRACE(ended_before);
    FakeServer srv;
    ContextPtr ctx = Context::WithCancel(Context::Background());
    if (ended_before) ctx->Cancel();
    std::thread canceller([&] {
      if (!ended_before) ctx->Cancel();
    });
    const ServeResult r = ServeUntilDone(
        ctx, [&] { return srv.Serve(); }, [&] { return srv.Stop(); });
    canceller.join();
    EXPECT_EQ(r.served, absl::CancelledError("closed"));
    ASSERT_TRUE(r.stopped.has_value());
    EXPECT_EQ(*r.stopped, absl::DeadlineExceededError("cut"));
    EXPECT_EQ(srv.stops, 1);
    EXPECT_NE(srv.stopped_on, std::this_thread::get_id());
  }
}

// A serve loop that ends on its own (a failed listener) leaves no stop to run, even when the
// context ends afterwards.
TEST(ServeUntilDoneTest, ServeEndingFirstRunsNoStop) {
  FakeServer srv;
  srv.serve_result = absl::InternalError("accept failed");
  srv.closed.Set();
  ContextPtr ctx = Context::WithCancel(Context::Background());
  const ServeResult r = ServeUntilDone(
      ctx, [&] { return srv.Serve(); }, [&] { return srv.Stop(); });
  ctx->Cancel();
  EXPECT_EQ(r.served, absl::InternalError("accept failed"));
  EXPECT_FALSE(r.stopped.has_value());
  EXPECT_EQ(srv.stops, 0);
}

}  // namespace
}  // namespace zintra::zintrasync
