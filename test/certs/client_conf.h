// The credentials settings of a test agent that dials the test central server (or a proxy)
// with the test certificates: the fleet CA, the agent's client certificate and key, and the
// name the server's certificate carries.
#pragma once

#include "lib/grpcutils/creds.h"
#include "test/certs/testcerts.h"

namespace zintra::testcerts {

inline grpcutils::CredsConf AgentClientConf() {
  const Certs& certs = Get();
  grpcutils::CredsConf cc;
  cc.ca_path = certs.ca_crt;
  cc.cert_path = certs.agent_crt;
  cc.key_path = certs.agent_key;
  cc.name = kServerName;
  return cc;
}

}  // namespace zintra::testcerts
