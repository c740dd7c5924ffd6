#include "lib/grpcutils/addr.h"

#include "absl/status/status.h"
#include "lib/utils/utils.h"

namespace zintra::grpcutils {
namespace {

bool IsUnixPeer(std::string_view peer) {
  return peer.starts_with("unix:") || peer.starts_with("unix-abstract:");
}

}  // namespace

absl::StatusOr<std::string> PeerToAddr(std::string_view peer) {
  if (peer.empty()) return absl::UnknownError("get client ip from ctx fail");
  if (IsUnixPeer(peer)) return std::string(peer);
  // Without a known scheme the text is taken as the address itself.
  std::string_view rest = peer;
  // Both prefixes are five characters long, so one cut serves either.
  if (peer.starts_with("ipv4:") || peer.starts_with("ipv6:")) rest.remove_prefix(5);
  // gRPC releases may URI-escape peer texts ("%5B::1%5D:5").
  std::string addr = utils::PercentDecode(rest);
  if (addr.empty()) return absl::UnknownError("client peer address is missing");
  return addr;
}

absl::StatusOr<std::pair<std::string, std::string>> SplitIPPort(std::string_view addr) {
  const size_t first = addr.find(':');
  if (first == std::string_view::npos) {
    return absl::UnknownError("invalid net address: " + std::string(addr));
  }
  const size_t last = addr.rfind(':');
  // A single colon separates host and port; "host:" gives an empty port, not an error.
  if (first == last) {
    return std::make_pair(std::string(addr.substr(0, first)), std::string(addr.substr(last + 1)));
  }
  // An IPv6 address: the port is the last part, the IP everything before it.
  std::string_view ip = addr.substr(0, last);
  // Brackets are optional: "[::1]:5" and "::1:5" both give "::1" and "5".
  if (ip.starts_with('[')) ip.remove_prefix(1);
  if (ip.ends_with(']')) ip.remove_suffix(1);
  return std::make_pair(std::string(ip), std::string(addr.substr(last + 1)));
}

absl::StatusOr<std::string> GetClientAddr(const grpc::ServerContextBase* ctx) {
  if (ctx == nullptr) return absl::UnknownError("get client ip from ctx fail");
  std::string peer = ctx->peer();
  // The in-process transport names no peer ("unknown" in this runtime, "inproc" in others);
  // every socket transport does.
  if (peer == "unknown" || peer.starts_with("inproc")) {
    const auto& md = ctx->client_metadata();
    auto it = md.find(kGatewayPeerKey);
    if (it != md.end() && it->second.size() > 0) {
      return PeerToAddr(std::string_view(it->second.data(), it->second.size()));
    }
  }
  return PeerToAddr(peer);
}

absl::StatusOr<std::pair<std::string, std::string>> GetClientIPPort(
    const grpc::ServerContextBase* ctx) {
  absl::StatusOr<std::string> addr = GetClientAddr(ctx);
  if (!addr.ok()) return addr.status();
  // Refused before splitting, since "unix:/run/a" has one colon and would pass as IP "unix" with
  // port "/run/a".
  if (IsUnixPeer(*addr)) return absl::UnknownError("invalid net address: " + *addr);
  return SplitIPPort(*addr);
}

}  // namespace zintra::grpcutils
