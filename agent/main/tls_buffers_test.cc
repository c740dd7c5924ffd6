#include "agent/main/tls_buffers.h"

#include <chrono>

#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "lib/grpcutils/creds.h"
#include "pb/remote/agent.grpc.pb.h"
#include "test/certs/client_conf.h"
#include "test/fakeupstream/fake_upstream.h"
#include "test/util/upstream_env.h"

namespace zintra::agentmain {
namespace {

// gRPC's libraries make their TLS contexts through the executable's SSL_CTX_new (the binding
// the agent relies on), and mutual TLS works with the buffers released between records.
TEST(TlsBuffersTest, GrpcContextsReleaseBuffersAndStillCarryCalls) {
  const int before = TlsContextsReleasingBuffers();
  testutil::UpstreamEnv env = testutil::StartUpstream();
  ASSERT_NE(env.server, nullptr);
  const grpcutils::CredsConf conf = testcerts::AgentClientConf();
  auto creds = grpcutils::GetGrpcCreds(conf);
  ASSERT_TRUE(creds.ok()) << creds.status();
  auto stub = remote::Agent::NewStub(grpc::CreateCustomChannel(
      env.server->address(), creds->channel, grpcutils::ClientChannelArgs(conf)));
  for (int i = 0; i < 3; ++i) {  // later calls find the buffers released after the first
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    remote::PingRep rep;
    const grpc::Status s = stub->Ping(&cc, remote::AgentID(), &rep);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  EXPECT_EQ(env.server->CallCount(fakeupstream::kPing), 3);
  // At least the server's context and the client's.
  EXPECT_GE(TlsContextsReleasingBuffers() - before, 2);
}

}  // namespace
}  // namespace zintra::agentmain
