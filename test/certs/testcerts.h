// Test certificates made at run time: the first call of Get() runs make-certs.sh into a fresh
// temporary directory (removed at process exit) and returns the paths. No key material is
// kept in the source tree.
//
// Thread-safe.
#pragma once

#include <string>

namespace zintra::testcerts {

// The name the central server's (and the proxy's) certificate carries.
inline constexpr char kServerName[] = "zintra-center";

struct Certs {
  std::string dir;

  std::string ca_crt;  // the fleet CA
  std::string ca_key;
  std::string server_crt;  // central server, named kServerName
  std::string server_key;
  std::string agent_crt;  // an agent's client certificate
  std::string agent_key;
  std::string proxy_crt;  // a proxy's server certificate, also named kServerName
  std::string proxy_key;
  std::string wrongname_crt;  // issued by the fleet CA without kServerName
  std::string wrongname_key;

  std::string other_ca_crt;  // an unrelated CA and certificates it issued
  std::string other_agent_crt;
  std::string other_agent_key;
  std::string other_server_crt;  // named kServerName
  std::string other_server_key;

  // Encrypted copies (salted AES-256-CBC, MD5 key derivation, base64) and their passphrase.
  std::string agent_crt_enc;
  std::string agent_key_enc;
  std::string ca_crt_enc;
  std::string crypto_key;  // the passphrase itself, not a path
};

// Aborts the process when the certificates cannot be made.
const Certs& Get();

}  // namespace zintra::testcerts
