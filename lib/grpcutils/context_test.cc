/*
 * Checks over a real loopback connection that BindContext carries a context's deadline, metadata
 * and cancellation into a gRPC call. The test service either answers at once and records what it
 * received, or hangs until the call is cancelled. Tests read those records through locked getters,
 * because handlers run on gRPC's threads. In the tests the registration is declared after the
 * ClientContext, so it is destroyed first, as BindContext requires.
 */
#include "lib/grpcutils/context.h"

#include <memory>
#include <string>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "pb/remote/agent.grpc.pb.h"

namespace zintra::grpcutils {
namespace {

// Ping answers at once with what it saw; GetServer hangs until the client gives up.
class RecordingAgent final : public remote::Agent::CallbackService {
 public:
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx, const remote::AgentID*,
                                 remote::PingRep*) override {
    absl::MutexLock l(&mu_);
    // Cleared first so that a call without the key does not show the value of an earlier one.
    ttl_.clear();
    for (const auto& [k, v] : ctx->client_metadata()) {
      if (k == "ttl") ttl_ = std::string(v.data(), v.size());
    }
    // Time left as the server sees it on arrival, so it is a little less than what the client set.
    deadline_left_ = absl::FromChrono(ctx->deadline()) - absl::Now();
    // The default reactor belongs to the call context and must not be deleted here.
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

  grpc::ServerUnaryReactor* GetServer(grpc::CallbackServerContext* ctx, const remote::AgentID*,
                                      remote::ServerAddr*) override {
    // Nothing but cancellation finishes this call, so a client that gets an answer proves that its
    // cancel or deadline took effect.
    class Hang : public grpc::ServerUnaryReactor {
      void OnCancel() override { Finish(grpc::Status::CANCELLED); }
      void OnDone() override { delete this; }
    };
    (void)ctx;
    absl::MutexLock l(&mu_);
    ++hangs_;
    return new Hang;
  }

  std::string ttl() {
    absl::MutexLock l(&mu_);
    return ttl_;
  }
  // True once `n` GetServer calls have arrived.
  bool WaitHangs(int n) {
    absl::MutexLock l(&mu_);
    // Named because the Condition keeps a pointer to it, so it must live through the wait. It runs
    // with the mutex held.
    auto arrived = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return hangs_ >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&arrived), absl::Seconds(10));
  }
  absl::Duration deadline_left() {
    absl::MutexLock l(&mu_);
    return deadline_left_;
  }

 private:
  absl::Mutex mu_;
  std::string ttl_ ABSL_GUARDED_BY(mu_);
  absl::Duration deadline_left_ ABSL_GUARDED_BY(mu_);
  int hangs_ ABSL_GUARDED_BY(mu_) = 0;
};

class BindContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 asks for a free port; the number is stored during BuildAndStart, so it is read after
    // that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = remote::Agent::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                       grpc::InsecureChannelCredentials()));
  }
  // A deadline of now cancels calls still open instead of waiting for them.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now()); }

  // Declared before the server, so it outlives it.
  RecordingAgent service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<remote::Agent::Stub> stub_;
};

TEST_F(BindContextTest, CarriesDeadlineAndMetadata) {
  // The metadata context wraps the timeout context, so this also checks that the deadline is
  // visible through the outer one.
  auto ctx = zintrasync::Context::WithMetadata(
      zintrasync::Context::WithTimeout(zintrasync::Context::Background(), absl::Seconds(30)),
      {{"ttl", "3"}});
  grpc::ClientContext cc;
  auto reg = BindContext(ctx, &cc);
  remote::PingRep rep;
  ASSERT_TRUE(stub_->Ping(&cc, remote::AgentID(), &rep).ok());
  EXPECT_EQ(service_.ttl(), "3");
  // Ten seconds of slack for a slow machine; the upper bound shows that the deadline was not
  // stretched.
  EXPECT_GT(service_.deadline_left(), absl::Seconds(20));
  EXPECT_LE(service_.deadline_left(), absl::Seconds(30));
}

TEST_F(BindContextTest, CancelEndsCall) {
  const struct {
    const char* name;
    bool cancel_before;
  } cases[] = {{"cancelled during the call", false}, {"cancelled before the call", true}};
  // Counts the calls expected to reach the server. A call cancelled beforehand is left out, as it
  // need not arrive.
  int hangs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = zintrasync::Context::WithCancel(zintrasync::Context::Background());
    if (c.cancel_before) ctx->Cancel();
    grpc::ClientContext cc;
    auto reg = BindContext(ctx, &cc);
    // Declared last, so it is joined before the registration and the ClientContext go away.
    std::jthread canceller;
    if (!c.cancel_before) {
      canceller = std::jthread([this, ctx, n = ++hangs] {
        EXPECT_TRUE(service_.WaitHangs(n));  // cancel once the call is in flight
        ctx->Cancel();
      });
    }
    remote::ServerAddr rep;
    const absl::Time start = absl::Now();
    const grpc::Status s = stub_->GetServer(&cc, remote::AgentID(), &rep);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  }
}

// The code must be DEADLINE_EXCEEDED, which is why the hook leaves an expired context to gRPC's
// own deadline; TryCancel could turn it into CANCELLED.
TEST_F(BindContextTest, DeadlinePasses) {
  auto ctx =
      zintrasync::Context::WithTimeout(zintrasync::Context::Background(), absl::Milliseconds(100));
  grpc::ClientContext cc;
  auto reg = BindContext(ctx, &cc);
  remote::ServerAddr rep;
  EXPECT_EQ(stub_->GetServer(&cc, remote::AgentID(), &rep).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
}

}  // namespace
}  // namespace zintra::grpcutils
