#include "test/util/upstream_env.h"

#include <utility>

#include "gtest/gtest.h"
#include "lib/grpcutils/creds.h"
#include "test/certs/client_conf.h"
#include "test/certs/testcerts.h"

namespace zintra::testutil {

std::unique_ptr<FakeConnProvider> NewTlsConnProvider(const std::string& address) {
  const grpcutils::CredsConf cc = testcerts::AgentClientConf();
  absl::StatusOr<grpcutils::GrpcCreds> creds = grpcutils::GetGrpcCreds(cc);
  if (!creds.ok()) {
    ADD_FAILURE() << "test client credentials: " << creds.status();
    return nullptr;
  }
  return std::make_unique<FakeConnProvider>(address, creds->channel,
                                            grpcutils::ClientChannelArgs(cc));
}

UpstreamEnv StartUpstream(bool tls) {
  UpstreamEnv env;
  fakeupstream::Options o;
  if (tls) {
    const testcerts::Certs& certs = testcerts::Get();
    o.ca_path = certs.ca_crt;
    o.cert_path = certs.server_crt;
    o.key_path = certs.server_key;
  } else {
    o.insecure = true;
  }
  absl::StatusOr<std::unique_ptr<fakeupstream::FakeUpstream>> server =
      fakeupstream::FakeUpstream::Start(o);
  if (!server.ok()) {
    ADD_FAILURE() << "fake upstream: " << server.status();
    return env;
  }
  env.server = std::move(*server);
  env.conn = tls ? NewTlsConnProvider(env.server->address())
                 : std::make_unique<FakeConnProvider>(env.server->address());
  return env;
}

}  // namespace zintra::testutil
