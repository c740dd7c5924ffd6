// Mutual-TLS transport credentials from certificate files that may be stored encrypted.
//
// Loading reads the own certificate, the own key and the CA file (each falling back to the
// matching *_data field when, and only when, the file does not exist), decrypts each with `key`
// where that works (salted AES-256-CBC, base64; plain PEM passes through unchanged), and checks
// the material with OpenSSL before gRPC sees it, so that broken files fail here with a message
// naming the step instead of failing every handshake later:
//   "read pem file %s fail: %v"   the certificate file
//   "read key file %s fail: %v"   the key file
//   "load x509 key pair fail: %v" certificate and key do not parse or do not belong together
//   "read ca file fail: %v"       the CA file
//   "append certs from pem fail"  the CA file holds no usable certificate
// Callers wrap these as "init tls config fail: %v".
//
// No material is built in: the *_data fallbacks are empty unless a caller fills them, so the
// files must exist (a key compiled into every binary would be one secret shared by the fleet).
//
// Client credentials verify the server's certificate against the CA pool and expect it to carry
// `name` whatever address is dialled. gRPC checks the name given by the channel argument
// GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, so every client channel built with these credentials must
// carry the arguments of ClientChannelArgs() (further arguments may be added to them).
// Server credentials require a client certificate that verifies against the CA pool.
//
// Stateless and thread-safe; every call reads the files anew.
#pragma once

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/support/channel_arguments.h"

namespace zintra::grpcutils {

struct CredsConf {
  std::string key;  // passphrase for encrypted material; empty: nothing is decrypted
  bool is_server = false;
  std::string ca_path;    // PEM CA certificates that verify the peer
  std::string cert_path;  // own PEM certificate (chain)
  std::string key_path;   // own PEM private key
  std::string name;       // client only: the name the server's certificate must carry
  // Material used when the matching file does not exist (any other read error still fails).
  std::string ca_data;
  std::string cert_data;
  std::string key_data;
};

// Exactly one member is set, as conf.is_server says.
struct GrpcCreds {
  std::shared_ptr<grpc::ChannelCredentials> channel;  // client side
  std::shared_ptr<grpc::ServerCredentials> server;    // server side
};

absl::StatusOr<GrpcCreds> GetGrpcCreds(const CredsConf& conf);

// The channel arguments a client channel using GetGrpcCreds(conf) must be created with: the
// expected server name (when `conf.name` is set).
grpc::ChannelArguments ClientChannelArgs(const CredsConf& conf);

}  // namespace zintra::grpcutils
