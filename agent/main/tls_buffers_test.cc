#include "agent/main/tls_buffers.h"

#include <chrono>

#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "lib/grpcutils/creds.h"
#include "pb/remote/agent.grpc.pb.h"
#include "test/certs/testcerts.h"
#include "test/fakeupstream/fake_upstream.h"

namespace zintra::agentmain {
namespace {

// gRPC's libraries make their TLS contexts through the executable's SSL_CTX_new (the binding
// the agent relies on), and mutual TLS works with the buffers released between records.
TEST(TlsBuffersTest, GrpcContextsReleaseBuffersAndStillCarryCalls) {
  const int before = TlsContextsReleasingBuffers();
  const testcerts::Certs& c = testcerts::Get();
  fakeupstream::Options options;
  options.ca_path = c.ca_crt;
  options.cert_path = c.server_crt;
  options.key_path = c.server_key;
  auto fake = fakeupstream::FakeUpstream::Start(options);
  ASSERT_TRUE(fake.ok()) << fake.status();

  grpcutils::CredsConf conf;
  conf.ca_path = c.ca_crt;
  conf.cert_path = c.agent_crt;
  conf.key_path = c.agent_key;
  conf.name = testcerts::kServerName;
  auto creds = grpcutils::GetGrpcCreds(conf);
  ASSERT_TRUE(creds.ok()) << creds.status();
  auto stub = remote::Agent::NewStub(grpc::CreateCustomChannel((*fake)->address(), creds->channel,
                                                               grpcutils::ClientChannelArgs(conf)));
  for (int i = 0; i < 3; ++i) {  // later calls find the buffers released after the first
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    remote::PingRep rep;
    const grpc::Status s = stub->Ping(&cc, remote::AgentID(), &rep);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  EXPECT_EQ((*fake)->CallCount(fakeupstream::kPing), 3);
  // At least the server's context and the client's.
  EXPECT_GE(TlsContextsReleasingBuffers() - before, 2);
}

}  // namespace
}  // namespace zintra::agentmain
