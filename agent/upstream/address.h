// Upstream server addresses: turning configured "host:port" lists into dialable addresses.
//
// A ServerAddress holds one list of entries (configured servers, fall-back servers, the
// redirect list, or a GetServer reply) and the last good resolution of each entry. Names are
// resolved through the resolvers of upstream.local_dns in order ("LOCAL" is the machine's own
// configuration and hosts file, bounded by upstream.dns_timeout; any other entry is a DNS
// server asked over UDP port 53). The agent's own proxy address is never returned, so a proxy
// never dials itself, and a name whose DNS fails keeps its previous addresses.
//
// Dialable address text: "a.b.c.d:port" for IPv4, "[addr]:port" for IPv6.
//
// ServerAddress is thread-safe: GetAddrs may run anywhere; Parse resolves without the lock and
// only swaps the result under it. The owner calls Parse from one worker at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/logger/logger.h"
#include "lib/zintrasync/signal.h"

namespace zintra::upstream {

// The word in upstream.local_dns that stands for the machine's own resolver configuration.
inline constexpr char kLocalDNS[] = "LOCAL";

// What resolution and the exclusion of the own proxy address depend on.
struct AddressConf {
  std::vector<std::string> local_dns;  // upstream.local_dns
  absl::Duration dns_timeout;          // upstream.dns_timeout
  std::string remote_address;          // rpc.remote.address ("" = no proxy)
  // Resolves a host name to IP texts (empty when nothing was found). Unset: ResolveDomain over
  // local_dns. Tests replace it to script DNS answers.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  // When ready, a lookup in progress ends at once with no answer (the owner is stopping).
  // Not owned; null: never.
  const zintrasync::Signal* cancel = nullptr;
};

// Splits "host:port" or "[ipv6]:port". Errors: "invalid server address" (no port),
// "invalid server port" (not an integer), "invalid ipv6 address" (more than one ":" without
// brackets, or a malformed bracket). The port's range is not checked.
absl::StatusOr<std::pair<std::string, int64_t>> SplitPort(std::string_view entry);

// Resolves `host` (A and AAAA) through each resolver of `local_dns` in turn and returns the
// first non-empty answer; empty when every resolver failed (each failure is logged) or when
// `cancel` (not owned, may be null) became ready.
std::vector<std::string> ResolveDomain(const std::string& host,
                                       const std::vector<std::string>& local_dns,
                                       absl::Duration dns_timeout, const logger::Logger& log,
                                       const zintrasync::Signal* cancel = nullptr);

// Every address of every interface of this host, formatted as a dialable address with the port
// of `remote_address`, mapped to the interface name. Empty when `remote_address` is empty.
absl::StatusOr<std::map<std::string, std::string>> GetAllLocalAddrs(
    const std::string& remote_address);

// One network interface as GetLocalIP sees it.
struct NetInterface {
  std::string name;
  unsigned flags = 0;              // IFF_* flags
  std::vector<std::string> addrs;  // IP texts
};

// The address that identifies this host to the upstream: the first public IPv4 address, else
// the last 10.0.0.0/8 address, else the first global IPv6 address, of interfaces that are up,
// neither loopback nor point-to-point, and are not aliases, VLANs or container bridges.
absl::StatusOr<std::string> GetLocalIP();
// The choice of GetLocalIP over given interfaces (in the system's order).
absl::StatusOr<std::string> ChooseLocalIP(const std::vector<NetInterface>& ifaces);

class ServerAddress {
 public:
  // The last successful resolution of one entry, as dialable addresses.
  struct AddressIPs {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
  };

  // `log` must outlive the record.
  ServerAddress(std::vector<std::string> raw, AddressConf conf, const logger::Logger& log);
  ServerAddress(const ServerAddress&) = delete;
  ServerAddress& operator=(const ServerAddress&) = delete;

  // Re-resolves every entry; replaces the addresses when at least one was found, otherwise
  // fails with "parse address fail" and keeps the previous ones. An empty list is no error.
  absl::Status Parse() ABSL_LOCKS_EXCLUDED(lock_);
  // All addresses, IPv4 first, each family shuffled uniformly on every call.
  std::vector<std::string> GetAddrs() const ABSL_LOCKS_EXCLUDED(lock_);

  const std::vector<std::string>& Raw() const { return raw_; }

 private:
  const std::vector<std::string> raw_;
  const AddressConf conf_;
  const logger::Logger& log_;

  mutable absl::Mutex lock_;
  std::map<std::string, AddressIPs> ips_ ABSL_GUARDED_BY(lock_);
};

// A record for `raw`, parsed once. The record is usable even when that parse failed; the
// error is returned beside it so the caller can decide.
std::pair<std::unique_ptr<ServerAddress>, absl::Status> NewServerAddress(
    std::vector<std::string> raw, AddressConf conf, const logger::Logger& log);

}  // namespace zintra::upstream
