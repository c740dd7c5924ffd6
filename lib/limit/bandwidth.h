// BandwidthLimiter: bounds the rate, in bits per second, at which a proxy streams files, as a
// token bucket holding one second's worth of bits (rate = capacity). 0 means no limit
// (infinite rate, capacity 0); GetBandwidth() reports the capacity, so 0 while unlimited.
//
// The default limit is a share of the link speed of the host's first qualifying network
// interface, as its sysfs "speed" file reports it (Mbit/s), capped by a configured maximum.
// The interface list and the sysfs root are injectable so tests need no real hardware.
//
// Thread-safe (the bucket serialises its own state).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "lib/limit/token_bucket.h"

namespace zintra::limit {

// One network interface as the speed derivation sees it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool addrs_ok = false;  // its addresses can be listed
};

// The host's interfaces in the system's (index) order, or the listing error.
absl::StatusOr<std::vector<NetInterface>> SystemInterfaces();

// Where the speed derivation looks.
struct SpeedSource {
  std::function<absl::StatusOr<std::vector<NetInterface>>()> interfaces = SystemInterfaces;
  // Directory holding "<name>/speed" for every interface.
  std::string sysfs_net_dir = "/sys/class/net";
};

// The limit used when no interface qualifies or the share is not positive: 1 Gbit/s.
inline constexpr int64_t kDefaultShare = 1000000000;

// Derives the limit in bits per second from the first qualifying interface: up, not
// loopback, a name without ':' or '.', listable addresses, and a readable speed file holding a
// decimal integer (Mbit/s). The share is speed * 1000000 * iface_percent / 100, replaced by
// kDefaultShare when not positive or when no interface qualifies; a max_speed above 0 and
// below the share caps it. A failure to list the interfaces is the error.
absl::StatusOr<int64_t> DeriveBandwidth(int64_t max_speed, int64_t iface_percent,
                                        const SpeedSource& source);

class BandwidthLimiter;

// Error "ifacePercent must in range (0,100], current is %d" for a share outside 1..100.
// max_speed 0 with iface_percent 100 is unlimited (Speed() 0) and reads no interface.
absl::StatusOr<std::unique_ptr<BandwidthLimiter>> NewBandwidthLimiter(
    int64_t max_speed, int64_t iface_percent, const SpeedSource& source = SpeedSource(),
    MonoClock clock = SteadyNow);

class BandwidthLimiter {
 public:
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // True if `bytes` bytes may be sent now (eight tokens per byte taken). Never waits.
  bool Allow(int64_t bytes);
  // Error "bandwidth must greater then 0" for a negative value, which changes nothing.
  absl::Status SetBandwidth(int64_t bits_per_second);
  int64_t GetBandwidth() const { return limiter_.burst(); }
  // The bits per second chosen at creation.
  int64_t Speed() const { return speed_; }

 private:
  friend absl::StatusOr<std::unique_ptr<BandwidthLimiter>> NewBandwidthLimiter(int64_t, int64_t,
                                                                               const SpeedSource&,
                                                                               MonoClock);
  BandwidthLimiter(int64_t speed, MonoClock clock);

  TokenBucket limiter_;
  const int64_t speed_;
};

}  // namespace zintra::limit
