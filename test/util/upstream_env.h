// A fake central server on 127.0.0.1:0 with the test certificates, and a connection provider
// that speaks mutual TLS to it as an agent would (agent certificate, fleet CA, server name
// testcerts::kServerName).
//
//   testutil::UpstreamEnv env = testutil::StartUpstream();
//   env.server->SetAssignIDs({"agent-1"});
//   Manager m(*env.conn, ...);
//
// Records a test failure (ADD_FAILURE) when the server cannot start;
// check `env.server != nullptr`.
#pragma once

#include <memory>

#include "test/fakeupstream/fake_upstream.h"
#include "test/util/fake_conn.h"

namespace zintra::testutil {

struct UpstreamEnv {
  std::unique_ptr<fakeupstream::FakeUpstream> server;
  std::unique_ptr<FakeConnProvider> conn;
};

// `tls` false: plain text on both sides.
UpstreamEnv StartUpstream(bool tls = true);

// A provider speaking mutual TLS with the test agent certificate to `address`.
std::unique_ptr<FakeConnProvider> NewTlsConnProvider(const std::string& address);

}  // namespace zintra::testutil
