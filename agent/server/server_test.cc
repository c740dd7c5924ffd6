#include "agent/server/server.h"

#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "agent/server/subsystem.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/utils/signal_exit.h"
#include "test/util/eventually.h"

namespace zintra::server {
namespace {

TEST(ZintraAgentTest, GetListenersHasOneEntryPerDistinctAddress) {
  const struct {
    const char* remote;
    const char* controller;
    size_t entries;
  } cases[] = {
      {"", "", 2},  // the local address and the empty one
      {"0.0.0.0:6027", "", 3},
      {"0.0.0.0:6027", "var/run/c.sock", 3},
      {"", "var/run/c.sock", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.remote << " | " << c.controller);
    conf::ConfYaml cfg;
    cfg.rpc.remote.address = c.remote;
    cfg.rpc.controller.address = c.controller;
    ZintraAgent agent(cfg);
    forker::ListenerMap m = agent.GetListeners();
    EXPECT_EQ(m.size(), c.entries);
    ASSERT_EQ(m.count("127.0.0.1:6026"), 1u);
    for (const auto& [addr, l] : m) EXPECT_EQ(l, nullptr) << addr << ": nothing started yet";
  }
}

// A list of subsystems that record what the frame does with them.
class RunFrameTest : public ::testing::Test {
 protected:
  void Record(const std::string& what) {
    absl::MutexLock l(&mu_);
    events_.push_back(what);
  }
  std::vector<std::string> Events() {
    absl::MutexLock l(&mu_);
    return events_;
  }

  // init records "init <name>" and returns `init_result`; run waits for the run context (or
  // fails with `run_result` at once); stop records "stop <name>".
  Subsystem Part(const std::string& name, absl::Status init_result = absl::OkStatus(),
                 bool with_run = true, absl::Status run_result = absl::OkStatus()) {
    Subsystem s{.name = name,
                .init =
                    [this, name, init_result] {
                      Record("init " + name);
                      return init_result;
                    },
                .stop = [this, name] { Record("stop " + name); }};
    if (with_run) {
      s.run = [this, name, run_result](const zintrasync::ContextPtr& ctx) {
        if (!run_result.ok()) return run_result;
        ctx->Done().Wait();
        Record("ended " + name);
        return absl::OkStatus();
      };
    }
    return s;
  }

  absl::Mutex mu_;
  std::vector<std::string> events_ ABSL_GUARDED_BY(mu_);
};

TEST_F(RunFrameTest, InitInOrderStopInReverseAfterEveryWorker) {
  RunFrame frame(zintrasync::Context::Background());
  std::vector<Subsystem> list = {Part("a"), Part("b", absl::OkStatus(), false), Part("c")};
  // The last step ends the run, as a stop signal read by the signal worker would.
  list.push_back({.name = "end", .init = [&frame] {
                    frame.ctx()->Cancel();
                    return absl::OkStatus();
                  }});
  EXPECT_TRUE(frame.Run(std::move(list)).ok());
  const std::vector<std::string> got = Events();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 3),
              ::testing::ElementsAre("init a", "init b", "init c"));
  EXPECT_THAT(std::vector<std::string>(got.begin() + 3, got.begin() + 5),
              ::testing::UnorderedElementsAre("ended a", "ended c"));
  EXPECT_THAT(std::vector<std::string>(got.begin() + 5, got.end()),
              ::testing::ElementsAre("stop c", "stop b", "stop a"));
}

// The last worker does not get a thread of its own: the frame's thread runs it once the inits
// after it are done.
TEST_F(RunFrameTest, LastWorkerRunsOnTheFramesThreadAfterTheInitsThatFollowIt) {
  RunFrame frame(zintrasync::Context::Background());
  std::thread::id ran_on;
  Subsystem last = Part("last");
  last.run = [&](const zintrasync::ContextPtr&) {
    Record("run last");
    ran_on = std::this_thread::get_id();
    frame.RequestStop(absl::OkStatus());
    return absl::OkStatus();
  };
  EXPECT_TRUE(frame.Run({Part("a"), last, Part("tail", absl::OkStatus(), false)}).ok());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_THAT(Events(), ::testing::ElementsAre("init a", "init last", "init tail", "run last",
                                               "ended a", "stop tail", "stop last", "stop a"));
}

TEST_F(RunFrameTest, FailedInitOrWorkerStopsWhatStarted) {
  {
    SCOPED_TRACE("init fails");
    RunFrame frame(zintrasync::Context::Background());
    absl::Status st = frame.Run(
        {Part("a"), Part("b", absl::InternalError("listen local address x fail")), Part("c")});
    EXPECT_EQ(st.message(), "listen local address x fail");
    EXPECT_THAT(Events(), ::testing::ElementsAre("init a", "init b", "ended a", "stop a"));
  }
  {
    SCOPED_TRACE("worker fails during start-up");
    {
      absl::MutexLock l(&mu_);
      events_.clear();
    }
    RunFrame frame(zintrasync::Context::Background());
    Subsystem waits = Part("b");
    // The next init sees the failure once it has cancelled the run context.
    waits.init = [&frame, this] {
      frame.ctx()->Done().Wait();
      Record("init b");
      return absl::OkStatus();
    };
    absl::Status st = frame.Run(
        {Part("a", absl::OkStatus(), true, absl::UnavailableError("boom")), waits, Part("c")});
    EXPECT_EQ(st.message(), "boom");
    EXPECT_THAT(Events(),
                ::testing::ElementsAre("init a", "init b", "ended b", "stop b", "stop a"));
  }
}

TEST_F(RunFrameTest, StopRequestDuringStartUpEndsABlockedInit) {
  RunFrame frame(zintrasync::Context::Background());
  Subsystem stuck = Part("stuck");
  // As a connection attempt on an unanswering resolver: it ends only with the run context,
  // and then fails.
  stuck.init = [&frame, this]() -> absl::Status {
    Record("init stuck");
    frame.ctx()->Done().Wait();
    return absl::CancelledError("context canceled");
  };
  std::thread signal([&] {
    EXPECT_TRUE(testutil::Eventually([&] { return Events().size() >= 2; }));
    frame.RequestStop(utils::SignalExitError());
    frame.RequestStop(absl::InternalError("a later request does not count"));
  });
  absl::Status st = frame.Run({Part("a"), stuck, Part("never")});
  signal.join();
  EXPECT_TRUE(utils::IsSignalExit(st)) << st;
  EXPECT_THAT(Events(), ::testing::ElementsAre("init a", "init stuck", "ended a", "stop a"));
}

}  // namespace
}  // namespace zintra::server
