#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "pb/remote/agent.grpc.pb.h"
#include "test/util/eventually.h"
#include "test/util/fake_clock.h"
#include "test/util/temp_dir.h"
#include "test/util/upstream_env.h"

namespace zintra::testutil {
namespace {

TEST(FakeClockTest, WaitEndsAtDeadlineOrSignal) {
  FakeClock clock;
  const absl::Time start = clock.Now();
  zintrasync::Signal stop;
  int got = -2;
  std::thread waiter([&] { got = clock.WaitFor(absl::Seconds(30), {&stop}); });
  ASSERT_TRUE(clock.WaitForWaiters(1, absl::Seconds(5)));
  clock.Advance(absl::Seconds(29));
  // Still short of the deadline: the waiter parks again.
  ASSERT_TRUE(clock.WaitForWaiters(1, absl::Seconds(5)));
  clock.Advance(absl::Seconds(1));
  waiter.join();
  EXPECT_EQ(got, zintrasync::kWaitTimeout);
  EXPECT_EQ(clock.Now(), start + absl::Seconds(30));

  std::thread waiter2([&] { got = clock.WaitFor(absl::Hours(1), {nullptr, &stop}); });
  ASSERT_TRUE(clock.WaitForWaiters(1, absl::Seconds(5)));
  stop.Set();
  waiter2.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(clock.Waiters(), 0);
  // A ready signal wins over a passed deadline, as with the real clock.
  EXPECT_EQ(clock.WaitUntil(start, {&stop}), 0);
}

TEST(TempDirTest, RemovesReadOnlyContent) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    std::filesystem::create_directories(dir.Join("a/b"));
    std::ofstream(dir.Join("a/b/f")) << "x";
    chmod(dir.Join("a/b/f").c_str(), 0400);
    chmod(dir.Join("a/b").c_str(), 0500);
    EXPECT_TRUE(std::filesystem::exists(dir.Join("a/b/f")));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UpstreamEnvTest, ProviderSpeaksMutualTLSAndCountsUses) {
  UpstreamEnv env = StartUpstream();
  ASSERT_NE(env.server, nullptr);
  absl::StatusOr<upstream::ConnUse> use = env.conn->GetConn();
  ASSERT_TRUE(use.ok());
  EXPECT_EQ(env.conn->InUse(), 1);
  auto stub = remote::Agent::NewStub(use->conn);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  remote::AgentIP req;
  remote::AgentID resp;
  req.set_local("127.0.0.1");
  EXPECT_TRUE(stub->GetID(&ctx, req, &resp).ok());
  use->server_conn->UserDone();
  EXPECT_TRUE(Eventually([&] { return env.server->CallCount(fakeupstream::kGetID) == 1; }));
  EXPECT_EQ(env.conn->InUse(), 0);

  env.conn->Disable();
  absl::StatusOr<upstream::ConnUse> next = env.conn->GetConn();
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next->server_conn, use->server_conn);
  next->server_conn->UserDone();
  env.conn->SetAvailable(false);
  EXPECT_EQ(env.conn->GetConn().status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(env.conn->Uses(), 2);
}

}  // namespace
}  // namespace zintra::testutil
