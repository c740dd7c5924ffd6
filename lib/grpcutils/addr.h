// The network address of the caller of a server call, from the peer text gRPC reports
// ("ipv4:1.2.3.4:5", "ipv6:[::1]:5" (older runtimes percent-encode the brackets), "unix:...").
//
// All functions are stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "grpcpp/server_context.h"

namespace zintra::grpcutils {

// The metadata key under which the HTTP/JSON gateway names the HTTP client it calls for. It
// counts only on an in-process call, which no one outside the process can make.
inline constexpr char kGatewayPeerKey[] = "x-gateway-peer";

// The caller's address as the transport prints it: "1.2.3.4:5" or "[::1]:5". A unix-socket
// peer has no IP address; it is returned as gRPC reports it ("unix:" or "unix:<path>"). On an
// in-process call the gateway's kGatewayPeerKey value is the caller (the transport's own name
// for the peer when the key is missing).
// Errors: "get client ip from ctx fail" without a context or peer; "client peer address is
// missing" when the peer names a transport but no address.
absl::StatusOr<std::string> GetClientAddr(const grpc::ServerContextBase* ctx);

// The caller's IP text (IPv6 without brackets) and port text. Errors of GetClientAddr are
// returned as they are; an address that is no IP and port gives "invalid net address: %s".
absl::StatusOr<std::pair<std::string, std::string>> GetClientIPPort(
    const grpc::ServerContextBase* ctx);

// The two steps above on plain text, for callers that already hold a peer text.
absl::StatusOr<std::string> PeerToAddr(std::string_view peer);
absl::StatusOr<std::pair<std::string, std::string>> SplitIPPort(std::string_view addr);

}  // namespace zintra::grpcutils
