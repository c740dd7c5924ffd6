/*
 * Checks a hop count that travels between agents under the metadata key "ttl". The sender writes
 * its own count plus one, and the receiver parses the value and refuses the call once it reaches
 * the limit. One table feeds hand-built metadata to the reading half, and another inspects the
 * outgoing context built by the writing half. The last test joins the two through a real gRPC
 * server on the loopback interface, so the count and the refusal text are also seen to survive the
 * wire.
 */
#include "agent/lib/agentttl/agentttl.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "lib/grpcutils/context.h"
#include "pb/remote/agent.grpc.pb.h"

namespace zintra::agentttl {
namespace {

using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

TEST(LoopCheckTest, Cases) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> md;
    int64_t max_ttl;
    // Compared only in rows whose error is empty; a refused row never looks at it.
    int64_t want;
    const char* error;  // "" for none
  } cases[] = {
      {"no metadata", {}, 5, 0, ""},
      {"other keys only", {{"x-trace", "7"}}, 5, 0, ""},
      {"own call", {{"ttl", "1"}}, 5, 1, ""},
      {"limit minus one", {{"ttl", "4"}}, 5, 4, ""},
      {"at the limit", {{"ttl", "5"}}, 5, 5, "ttl 5 reach max 5, loop"},
      {"above the limit", {{"ttl", "9"}}, 5, 0, "ttl 9 reach max 5, loop"},
      {"negative", {{"ttl", "-3"}}, 5, -3, ""},
      {"explicit plus", {{"ttl", "+2"}}, 5, 2, ""},
      {"not a number", {{"ttl", "abc"}}, 5, 0, "invalid ttl \"abc\": not a valid integer"},
      {"trailing junk", {{"ttl", "3x"}}, 5, 0, "invalid ttl \"3x\": not a valid integer"},
      {"empty value", {{"ttl", ""}}, 5, 0, "invalid ttl \"\": not a valid integer"},
      {"overflow",
       {{"ttl", "99999999999999999999"}},
       5,
       0,
       "invalid ttl \"99999999999999999999\": not a valid integer"},
      {"first value counts", {{"ttl", "2"}, {"ttl", "9"}}, 5, 2, ""},
      {"first value refused", {{"ttl", "9"}, {"ttl", "2"}}, 5, 0, "ttl 9 reach max 5, loop"},
      {"limit 0 refuses any ttl", {{"ttl", "0"}}, 0, 0, "ttl 0 reach max 0, loop"},
      {"limit 0 accepts none", {}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata md;
    // A multimap keeps equal keys in insertion order, which gives the two "first value" rows a
    // definite first entry. The entries are views into the table's string literals, so those must
    // outlive md, and they do.
    for (const auto& [k, v] : c.md) md.emplace(k, v);
    absl::StatusOr<int64_t> got = LoopCheckMetadata(md, c.max_ttl);
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().code(), absl::StatusCode::kUnknown);
      EXPECT_EQ(got.status().message(), c.error);
    } else {
      // Has to be an ASSERT: reading *got from a failed StatusOr would end the process. It also
      // leaves the whole test, so later rows do not run after a failure here.
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The new count is ttl + 1 in decimal: 4 gives "5" and -3 gives "-2". INT64_MAX must stay at its
// own value instead of wrapping round to a negative count, which would pass any positive limit.
TEST(GetNewTTLCtxTest, ReplacesMetadataKeepsDeadlineAndCancel) {
  const struct {
    int64_t ttl;
    const char* want;
  } cases[] = {{0, "1"}, {4, "5"}, {-3, "-2"}, {INT64_MAX, "9223372036854775807"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    // The parent already carries a "ttl" and an unrelated key. The equality check on the outgoing
    // metadata then proves that both are dropped and not merged with the new value.
    auto parent = zintrasync::Context::WithMetadata(
        zintrasync::Context::WithTimeout(zintrasync::Context::Background(), absl::Minutes(1)),
        {{"ttl", "7"}, {"other", "x"}});
    auto ctx = GetNewTTLCtx(parent, c.ttl);
    EXPECT_EQ(ctx->OutgoingMetadata(), (zintrasync::Metadata{{"ttl", c.want}}));
    EXPECT_EQ(ctx->Deadline(), parent->Deadline());
    EXPECT_FALSE(ctx->IsDone());
    // Cancelled only after the child was seen to be running. The one-minute timeout is far off, so
    // the change to done comes from the parent's cancel.
    parent->Cancel();
    EXPECT_TRUE(ctx->IsDone());
  }
}

// A proxy hop on the wire: what GetNewTTLCtx sends is what LoopCheck reads on the other side.
class HopService final : public remote::Agent::CallbackService {
 public:
  // Sends the received count back in the id field, so the client can compare it with what it sent.
  // A refusal becomes a gRPC status with the same message and no id.
  grpc::ServerUnaryReactor* GetServer(grpc::CallbackServerContext* ctx, const remote::AgentID*,
                                      remote::ServerAddr* rep) override {
    absl::StatusOr<int64_t> ttl = LoopCheck(*ctx, /*max_ttl=*/5);
    auto* r = ctx->DefaultReactor();
    if (!ttl.ok()) {
      r->Finish(grpc::Status(grpc::StatusCode::UNKNOWN, std::string(ttl.status().message())));
    } else {
      rep->set_id(std::to_string(*ttl));
      r->Finish(grpc::Status::OK);
    }
    return r;
  }
};

TEST(LoopCheckTest, OverTheWire) {
  // Declared before the server so that it is destroyed after it: the builder keeps just a pointer
  // to the service.
  HopService service;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system pick a free port. The number is written to port by BuildAndStart, so it
  // can be read only after that call.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = remote::Agent::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto call = [&](const zintrasync::ContextPtr& ctx, std::string* got) {
    // A ClientContext serves a single call, hence a new one each time. The result of BindContext
    // is held in a named variable so that it lives until the blocking call has returned.
    grpc::ClientContext cc;
    auto reg = grpcutils::BindContext(ctx, &cc);
    remote::ServerAddr rep;
    grpc::Status s = stub->GetServer(&cc, remote::AgentID(), &rep);
    *got = rep.id();
    return s;
  };
  const auto bg = zintrasync::Context::Background();
  std::string got;
  ASSERT_TRUE(call(bg, &got).ok());
  EXPECT_EQ(got, "0");  // no "ttl": 0 hops
  ASSERT_TRUE(call(GetNewTTLCtx(bg, 0), &got).ok());
  EXPECT_EQ(got, "1");
  ASSERT_TRUE(call(GetNewTTLCtx(bg, 3), &got).ok());
  EXPECT_EQ(got, "4");
  // A count of 4 is sent as 5, which equals the limit of 5 and is refused; the 3 above went out as
  // 4 and passed.
  const grpc::Status refused = call(GetNewTTLCtx(bg, 4), &got);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "ttl 5 reach max 5, loop");
  // Two values on the wire: the first one counts.
  ASSERT_TRUE(call(zintrasync::Context::WithMetadata(bg, {{"ttl", "2"}, {"ttl", "9"}}), &got).ok());
  EXPECT_EQ(got, "2");
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace zintra::agentttl
