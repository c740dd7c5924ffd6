/*
 * Turns configured "host:port" entries into dialable addresses that leave out this host's own
 * proxy address. Parse splits each entry, keeps IP literals as written, resolves names and builds
 * a fresh map without holding lock_ while it resolves; it swaps that map in only when some entry
 * gave an address. GetAddrs copies the current addresses under a reader lock and shuffles the
 * copies, so it can run while a Parse is resolving. NewServerAddress joins construction and the
 * first Parse.
 */
#include "agent/upstream/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"

namespace zintra::upstream {
namespace {

enum class Family { kNone, kV4, kV6 };

Family IPFamily(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return Family::kV4;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return Family::kV6;
  return Family::kNone;
}

// from_chars takes a leading minus but no plus, so one plus is stripped by hand and a minus right
// after it is refused: "+7" gives 7, "-1" gives -1, "+-1" fails. Trailing text and int64 overflow
// fail too.
absl::StatusOr<int64_t> ParsePort(std::string_view text) {
  int64_t port = 0;
  const char* end = text.data() + text.size();
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.size() < text.size() && digits.front() == '-')) {
    return absl::InvalidArgumentError("invalid server port");
  }
  auto [ptr, ec] = std::from_chars(digits.data(), end, port);
  if (ec != std::errc() || ptr != end) {
    return absl::InvalidArgumentError("invalid server port");
  }
  return port;
}

// Process-wide generator for the shuffles; reseeded on every use so that agents started at the
// same moment from one image still spread differently over time.
absl::Mutex g_rand_mu;
std::mt19937_64 g_rand ABSL_GUARDED_BY(g_rand_mu);

}  // namespace

absl::StatusOr<std::pair<std::string, int64_t>> SplitPort(std::string_view entry) {
  std::vector<std::string> parts =
      absl::StrSplit(absl::string_view(entry.data(), entry.size()), ':');
  if (parts.size() < 2) return absl::InvalidArgumentError("invalid server address");
  if (parts.size() == 2) {
    absl::StatusOr<int64_t> port = ParsePort(parts[1]);
    if (!port.ok()) return port.status();
    return std::make_pair(std::string(parts[0]), *port);
  }
  // Two or more colons mean IPv6, which must be bracketed. "[::1]:6027" splits into "[", "", "1]"
  // and "6027"; joining all but the last gives "[::1]", and dropping the outer characters leaves
  // "::1".
  if (entry.size() <= 4 || entry.front() != '[') {
    return absl::InvalidArgumentError("invalid ipv6 address");
  }
  const std::string joined =
      absl::StrJoin(std::vector<std::string>(parts.begin(), parts.end() - 1), ":");
  if (joined.size() <= 2 || joined.back() != ']') {
    return absl::InvalidArgumentError("invalid ipv6 address");
  }
  absl::StatusOr<int64_t> port = ParsePort(parts.back());
  if (!port.ok()) return port.status();
  return std::make_pair(joined.substr(1, joined.size() - 2), *port);
}

ServerAddress::ServerAddress(std::vector<std::string> raw, AddressConf conf,
                             const logger::Logger& log)
    : raw_(std::move(raw)), conf_(std::move(conf)), log_(log) {}

absl::Status ServerAddress::Parse() {
  if (raw_.empty()) return absl::OkStatus();
  absl::StatusOr<std::map<std::string, std::string>> local = GetAllLocalAddrs(conf_.remote_address);
  if (!local.ok()) return local.status();

  std::map<std::string, AddressIPs> fresh;
  bool found = false;
  for (const std::string& entry : raw_) {
    // This compares the entry's text, so it catches literals; a name is compared further down,
    // once its IPs are known.
    if (local->contains(entry)) {
      log_.Warn("found local addr in server addresses, ignore", {{"addr", entry}});
      continue;
    }
    absl::StatusOr<std::pair<std::string, int64_t>> hp = SplitPort(entry);
    if (!hp.ok()) {
      log_.Error("split addr to ip port fail", {{"error", hp.status()}});
      continue;
    }
    const auto& [host, port] = *hp;
    switch (IPFamily(host)) {
      case Family::kV4:
        fresh[entry].ipv4 = {entry};
        found = true;
        continue;
      case Family::kV6:
        fresh[entry].ipv6 = {entry};
        found = true;
        continue;
      case Family::kNone:
        break;
    }
    std::vector<std::string> answer =
        conf_.resolve ? conf_.resolve(host)
                      : ResolveDomain(host, conf_.local_dns, conf_.dns_timeout, log_, conf_.cancel);
    if (answer.empty()) {
      // An empty answer carries over the entry's old addresses but does not set found, so a Parse
      // in which every lookup fails returns an error and leaves ips_ alone.
      absl::ReaderMutexLock l(&lock_);
      if (auto it = ips_.find(entry); it != ips_.end()) fresh[entry] = it->second;
      continue;
    }
    AddressIPs resolved;
    for (const std::string& ip : answer) {
      const Family family = IPFamily(ip);
      if (family == Family::kNone) continue;
      std::string addr =
          family == Family::kV4 ? absl::StrCat(ip, ":", port) : absl::StrCat("[", ip, "]:", port);
      if (local->contains(addr)) {
        log_.Warn("found local addr in server addresses, ignore", {{"addr", addr}});
        continue;
      }
      (family == Family::kV4 ? resolved.ipv4 : resolved.ipv6).push_back(std::move(addr));
      found = true;
    }
    if (found) fresh[entry] = std::move(resolved);
  }
  if (!found) return absl::UnavailableError("parse address fail");
  {
    absl::MutexLock l(&lock_);
    ips_ = std::move(fresh);
  }
  // GetAddrs takes lock_ itself, so this must stay outside the block above; the level check spares
  // the copy and shuffle when debug is off.
  if (log_.Enabled(logger::Level::kDebug)) {
    log_.Debug("parse server address success", {{"server", raw_}, {"address", GetAddrs()}});
  }
  return absl::OkStatus();
}

std::vector<std::string> ServerAddress::GetAddrs() const {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  {
    absl::ReaderMutexLock l(&lock_);
    for (const auto& [entry, ips] : ips_) {
      v4.insert(v4.end(), ips.ipv4.begin(), ips.ipv4.end());
      v6.insert(v6.end(), ips.ipv6.begin(), ips.ipv6.end());
    }
  }
  {
    // The generator is shared by every ServerAddress, hence its own mutex; lock_ is already
    // released here, so the two are never held together.
    absl::MutexLock l(&g_rand_mu);
    g_rand.seed(static_cast<uint64_t>(absl::GetCurrentTimeNanos()));
    std::shuffle(v4.begin(), v4.end(), g_rand);
    std::shuffle(v6.begin(), v6.end(), g_rand);
  }
  // Appending after the shuffles keeps IPv4 ahead of IPv6.
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

std::pair<std::unique_ptr<ServerAddress>, absl::Status> NewServerAddress(
    std::vector<std::string> raw, AddressConf conf, const logger::Logger& log) {
  auto addr = std::make_unique<ServerAddress>(std::move(raw), std::move(conf), log);
  // Parse must run before addr is moved into the result.
  absl::Status s = addr->Parse();
  return {std::move(addr), std::move(s)};
}

}  // namespace zintra::upstream
