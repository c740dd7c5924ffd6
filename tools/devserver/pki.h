// The development server's own throw-away PKI: a CA, a server certificate for the name the
// agent expects ("zintra-center", plus localhost and 127.0.0.1) and one agent client
// certificate, made with OpenSSL on first use and kept in the state directory so that an
// agent set up once keeps working across restarts of the server.
//
//   <state>/pki/ca.pem ca.key server.pem server.key      the server's side
//   <state>/agent-keys/ca.pem agent.pem agent.key         what an agent needs
//
// Keys are written with mode 0600. Not thread-safe: call once at start-up.
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace zintra::devserver {

inline constexpr char kServerName[] = "zintra-center";

struct Pki {
  std::string ca_pem;  // paths
  std::string server_pem;
  std::string server_key;
  std::string agent_dir;  // holds ca.pem, agent.pem, agent.key
  bool created = false;   // made by this call (false: found complete in the state directory)
};

// Makes the PKI under `state_dir` unless all of its files are present already.
absl::StatusOr<Pki> EnsurePki(const std::string& state_dir);

// Copies the agent's three files into `dir` (created with mode 0700 when missing).
absl::Status CopyAgentKeys(const Pki& pki, const std::string& dir);

}  // namespace zintra::devserver
