/*
 * Turns a configured cap and the speed of a network interface into a bandwidth in bits per second,
 * and admits traffic against it. NewBandwidthLimiter validates the percentage and, unless both
 * settings are at their neutral values, lets DeriveBandwidth choose an interface from the
 * SpeedSource and compute its share. The result becomes both the rate and the capacity of the
 * limiter, which Allow charges in bits.
 */
#include "lib/limit/bandwidth.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "fmt/format.h"

namespace zintra::limit {
namespace {

// Zero means no limit and maps to kInfRate, not to a rate that admits nothing.
double RateOf(int64_t per_second) {
  return per_second == 0 ? kInfRate : static_cast<double>(per_second);
}

// The link speed in Mbit/s from "<dir>/<name>/speed", or nothing when unreadable or not a
// decimal integer (virtual links report errors or -1 here).
std::optional<int64_t> ReadSpeed(const std::string& dir, const std::string& name) {
  std::ifstream in(fmt::format("{}/{}/speed", dir, name));
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  int64_t speed = 0;
  // Empty text fails to parse and gives nothing, while "-1" parses and is returned as it is; the
  // caller has to deal with speeds that are not positive.
  if (!absl::SimpleAtoi(absl::StripAsciiWhitespace(buf.str()), &speed)) return std::nullopt;
  return speed;
}

}  // namespace

absl::StatusOr<std::vector<NetInterface>> SystemInterfaces() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) {
    return absl::InternalError(fmt::format("list network interfaces fail: {}", strerror(errno)));
  }
  struct ifaddrs* addrs = nullptr;
  // Only success matters: the list is freed at once, and the one result is copied into every
  // entry.
  const bool addrs_ok = getifaddrs(&addrs) == 0;
  if (addrs_ok) freeifaddrs(addrs);
  // Serves only as a handle for the flag queries; no traffic goes through it.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  std::vector<NetInterface> out;
  // The array ends with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    NetInterface iface;
    iface.name = n->if_name;
    iface.addrs_ok = addrs_ok;
    struct ifreq req {};
    // Copies at most IFNAMSIZ - 1 characters into a zeroed struct, so the name stays terminated.
    std::strncpy(req.ifr_name, n->if_name, IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
      iface.up = (req.ifr_flags & IFF_UP) != 0;
      iface.loopback = (req.ifr_flags & IFF_LOOPBACK) != 0;
    }
    out.push_back(std::move(iface));
  }
  if (fd >= 0) close(fd);
  if_freenameindex(names);
  return out;
}

// The first usable interface with a readable speed decides. At 1000 Mbit/s and 50 percent the
// share is 1000 * 50000000 / 100 = 500000000 bit/s, and a max_speed of 200000000 lowers that to
// 200000000. The percentage must be positive because the overflow check divides by a multiple of
// it.
absl::StatusOr<int64_t> DeriveBandwidth(int64_t max_speed, int64_t iface_percent,
                                        const SpeedSource& source) {
  absl::StatusOr<std::vector<NetInterface>> ifaces = source.interfaces();
  if (!ifaces.ok()) return ifaces.status();

  int64_t share = 0;
  for (const NetInterface& iface : *ifaces) {
    if (!iface.up || iface.loopback || !iface.addrs_ok) continue;
    // Skips names such as "eth0:1" or "eth0.100", the usual form of aliases and VLANs on top of
    // another interface.
    if (iface.name.find_first_of(":.") != std::string::npos) continue;
    std::optional<int64_t> speed = ReadSpeed(source.sysfs_net_dir, iface.name);
    if (!speed) continue;
    // speed * 1000000 * percent / 100, saturated: a file may hold any number.
    const int64_t factor = 1000000 * iface_percent;
    // Compares by division because the product itself could overflow.
    if (*speed > std::numeric_limits<int64_t>::max() / factor) {
      share = std::numeric_limits<int64_t>::max();
    } else if (*speed > 0) {
      share = *speed * factor / 100;
    }
    break;
  }
  // Reached with 0 when no interface gave a speed, or when the chosen one reported zero or less.
  if (share <= 0) share = kDefaultShare;
  if (max_speed > 0 && max_speed < share) return max_speed;
  return share;
}

absl::StatusOr<std::unique_ptr<BandwidthLimiter>> NewBandwidthLimiter(int64_t max_speed,
                                                                      int64_t iface_percent,
                                                                      const SpeedSource& source,
                                                                      MonoClock clock) {
  if (iface_percent < 1 || iface_percent > 100) {
    return absl::InvalidArgumentError(
        fmt::format("ifacePercent must in range (0,100], current is {}", iface_percent));
  }
  int64_t speed = 0;
  // With no cap and 100 percent the interfaces are not consulted and the speed stays 0, which
  // means unlimited.
  if (max_speed != 0 || iface_percent != 100) {
    absl::StatusOr<int64_t> derived = DeriveBandwidth(max_speed, iface_percent, source);
    if (!derived.ok()) return derived.status();
    speed = *derived;
  }
  return std::unique_ptr<BandwidthLimiter>(new BandwidthLimiter(speed, std::move(clock)));
}

// Using the speed as the capacity too allows a burst of one second's worth of traffic.
BandwidthLimiter::BandwidthLimiter(int64_t speed, MonoClock clock)
    : limiter_(RateOf(speed), speed, std::move(clock)), speed_(speed) {}

bool BandwidthLimiter::Allow(int64_t bytes) {
  // Saturate rather than overflow: such a request exceeds any capacity anyway.
  const int64_t bits = bytes > std::numeric_limits<int64_t>::max() / 8
                           ? std::numeric_limits<int64_t>::max()
                           : bytes * 8;
  return limiter_.TakeN(bits);
}

// Zero is accepted and lifts the limit through RateOf; a negative value leaves the current setting
// untouched.
absl::Status BandwidthLimiter::SetBandwidth(int64_t bits_per_second) {
  if (bits_per_second < 0) return absl::InvalidArgumentError("bandwidth must greater then 0");
  limiter_.Set(RateOf(bits_per_second), bits_per_second);
  return absl::OkStatus();
}

}  // namespace zintra::limit
