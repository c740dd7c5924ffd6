// The addresses of this host: the set excluded from upstream lists on a proxy, and the IP the
// agent reports as its own.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent/upstream/address.h"

namespace zintra::upstream {
namespace {

// IP texts of every interface, in interface-index order; each interface once, even without
// addresses.
absl::StatusOr<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    return absl::ErrnoToStatus(errno, "list network interfaces fail");
  }
  // getifaddrs returns one entry per address, so an interface can appear several times. The map
  // gathers these entries by index, and its key order gives the order of the result.
  std::map<unsigned, NetInterface> by_index;
  for (ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    const unsigned index = if_nametoindex(ifa->ifa_name);
    // Creates the entry before the address is looked at, which is what keeps interfaces without
    // addresses in the list.
    NetInterface& iface = by_index[index];
    iface.name = ifa->ifa_name;
    iface.flags = ifa->ifa_flags;
    // ifa_addr may be null, and other families, such as link-layer entries on Linux, pass both
    // tests below without adding a text.
    if (ifa->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      if (inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof(buf)) != nullptr) {
        iface.addrs.emplace_back(buf);
      }
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof(buf)) != nullptr) {
        iface.addrs.emplace_back(buf);
      }
    }
  }
  // Names and addresses were copied into strings by now, so nothing points into the freed list.
  freeifaddrs(head);
  std::vector<NetInterface> out;
  out.reserve(by_index.size());
  for (auto& [index, iface] : by_index) out.push_back(std::move(iface));
  return out;
}

bool IsLoopback4(const uint8_t* b) { return b[0] == 127; }
bool IsLoopback6(const in6_addr& a) { return IN6_IS_ADDR_LOOPBACK(&a); }

// Unicast that is neither unspecified, loopback, multicast, link-local nor the IPv4 broadcast.
bool IsGlobalUnicast4(const uint8_t* b) {
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  if (IsLoopback4(b)) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;  // multicast
  if (b[0] == 169 && b[1] == 254) return false;  // link-local
  return true;
}

// Unique local addresses (fc00::/7) pass this test and count as global here.
bool IsGlobalUnicast6(const in6_addr& a) {
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IsLoopback6(a) || IN6_IS_ADDR_MULTICAST(&a) ||
      IN6_IS_ADDR_LINKLOCAL(&a)) {
    return false;
  }
  return true;
}

}  // namespace

absl::StatusOr<std::map<std::string, std::string>> GetAllLocalAddrs(
    const std::string& remote_address) {
  std::map<std::string, std::string> out;
  if (remote_address.empty()) return out;
  std::vector<std::string> parts = absl::StrSplit(remote_address, ':');
  // Text without a colon splits into a single part, so fewer than two parts means there is no
  // port.
  if (parts.size() < 2) return absl::InvalidArgumentError("invalid remote rpc format, need port");
  // The last part, not the second: they are the same for "ip:port" and ":port", and only the
  // last one is the port of a bracketed IPv6 listen address.
  const std::string& port = parts.back();
  absl::StatusOr<std::vector<NetInterface>> ifaces = ListInterfaces();
  if (!ifaces.ok()) return ifaces.status();
  for (const NetInterface& iface : *ifaces) {
    for (const std::string& ip : iface.addrs) {
      // Only IPv6 texts contain a colon; they need brackets to keep the port apart, as in
      // "[::1]:9000".
      if (ip.find(':') != std::string::npos) {
        out[absl::StrCat("[", ip, "]:", port)] = iface.name;
      } else {
        out[absl::StrCat(ip, ":", port)] = iface.name;
      }
    }
  }
  return out;
}

absl::StatusOr<std::string> ChooseLocalIP(const std::vector<NetInterface>& ifaces) {
  std::optional<std::string> choice;  // the IPv4 choice, or an IPv6 one until an IPv4 shows up
  bool choice_is_v4 = false;
  std::optional<std::string> ten;  // the last 10.0.0.0/8 address
  for (const NetInterface& iface : ifaces) {
    if ((iface.flags & IFF_UP) == 0 || (iface.flags & IFF_LOOPBACK) != 0 ||
        (iface.flags & IFF_POINTOPOINT) != 0) {
      continue;
    }
    if (iface.name.find_first_of(":.") != std::string::npos ||
        iface.name.find("docker") != std::string::npos) {
      continue;
    }
    for (const std::string& ip : iface.addrs) {
      in_addr a4{};
      in6_addr a6{};
      char buf[INET6_ADDRSTRLEN] = {0};
      if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
        const auto* b = reinterpret_cast<const uint8_t*>(&a4.s_addr);
        if (!IsGlobalUnicast4(b)) continue;
        inet_ntop(AF_INET, &a4, buf, sizeof(buf));
        if (b[0] == 10) {
          ten = buf;
        } else if ((b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) {
          continue;
        } else if (!choice_is_v4) {
          choice = buf;
          choice_is_v4 = true;
        }
      } else if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
        if (!IsGlobalUnicast6(a6)) continue;
        if (a6.s6_addr[0] == 0xfe && (a6.s6_addr[1] == 0x80 || a6.s6_addr[1] == 0xc0)) continue;
        if (!choice.has_value()) {
          inet_ntop(AF_INET6, &a6, buf, sizeof(buf));
          choice = buf;
        }
      }
    }
    if (choice_is_v4) break;
  }
  if (choice_is_v4) return *choice;
  if (ten.has_value()) return *ten;
  if (choice.has_value()) return *choice;
  return absl::NotFoundError("parse local ip address fail");
}

absl::StatusOr<std::string> GetLocalIP() {
  absl::StatusOr<std::vector<NetInterface>> ifaces = ListInterfaces();
  if (!ifaces.ok()) return ifaces.status();
  return ChooseLocalIP(*ifaces);
}

}  // namespace zintra::upstream
