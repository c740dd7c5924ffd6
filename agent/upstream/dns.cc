// ResolveDomain over c-ares: one channel per lookup, driven by poll() on this thread.
//
// "LOCAL" reads the machine's resolver configuration and hosts file, and the whole lookup is
// cut at upstream.dns_timeout. Any other resolver entry is asked directly over UDP port 53,
// with the resolver's own per-query time-out and retries (no hosts file). A lookup watches the
// caller's cancel signal between polls of at most kCancelCheckMs, so a stopping agent never
// waits out an unanswering resolver.
#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "agent/upstream/address.h"

namespace zintra::upstream {
namespace {

// Per-query time-out and tries when a DNS server is named explicitly; the usual stub-resolver
// defaults (resolv.conf "timeout:5 attempts:2").
constexpr int kServerQueryTimeoutMs = 5000;
constexpr int kServerQueryTries = 2;
// How long one poll may run before the cancel signal is looked at again.
constexpr int64_t kCancelCheckMs = 50;

// Shared by OnAddrInfo, which fills it, and by Drive and LookupOne, which read it. It lives on
// LookupOne's stack while c-ares holds a raw pointer to it, so the channel must be destroyed
// before it goes out of scope.
struct LookupResult {
  // Set on any completion, failures included. Drive loops on this flag because status starts out
  // as ARES_SUCCESS and can't tell a finished lookup from a pending one.
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> ips;
};

// Runs on the thread that is inside a c-ares call for this channel, so the result needs no lock.
// It can run before ares_getaddrinfo returns, for instance when the hosts file has the answer.
void OnAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
  auto* out = static_cast<LookupResult*>(arg);
  out->done = true;
  out->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      if (n->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        if (inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof(buf)) == nullptr) continue;
      } else if (n->ai_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        if (inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof(buf)) == nullptr) continue;
      } else {
        continue;
      }
      // Drops repeats but keeps the order c-ares delivered: a, b, a becomes a, b.
      if (std::find(out->ips.begin(), out->ips.end(), buf) == out->ips.end()) {
        out->ips.emplace_back(buf);
      }
    }
  }
  // The callback owns the list and has to free it, even if every node was skipped.
  if (res != nullptr) ares_freeaddrinfo(res);
}

absl::Status InitLibrary() {
  // The static initializer runs once, even with several threads arriving together, and its code is
  // kept: a failed library init is reported to every later lookup without another try.
  static const int rc = ares_library_init(ARES_LIB_INIT_ALL);
  if (rc != ARES_SUCCESS) {
    return absl::InternalError(absl::StrCat("init dns library fail: ", ares_strerror(rc)));
  }
  return absl::OkStatus();
}

// Runs the channel until the lookup completes, `deadline` (if any) passes or `cancel` (if any)
// is ready.
void Drive(ares_channel channel, const LookupResult& result, std::optional<absl::Time> deadline,
           const zintrasync::Signal* cancel) {
  while (!result.done) {
    if (cancel != nullptr && cancel->IsReady()) {
      ares_cancel(channel);
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval max_tv{1, 0};
    timeval tv{};
    timeval* next = ares_timeout(channel, &max_tv, &tv);
    int64_t wait_ms = next->tv_sec * 1000 + next->tv_usec / 1000;
    if (deadline.has_value()) {
      const absl::Duration left = *deadline - absl::Now();
      if (left <= absl::ZeroDuration()) {
        ares_cancel(channel);  // completes the lookup with ARES_ECANCELLED
        return;
      }
      wait_ms = std::min<int64_t>(wait_ms, absl::ToInt64Milliseconds(left) + 1);
    }
    if (cancel != nullptr) wait_ms = std::min(wait_ms, kCancelCheckMs);
    const int rc = poll(fds, n, static_cast<int>(wait_ms));
    if (rc < 0 && errno != EINTR) {
      ares_cancel(channel);
      return;
    }
    if (rc <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs only
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const ares_socket_t r =
          (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      const ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
}

// One lookup through one resolver entry; the IPs found (maybe none) or the lookup error.
absl::StatusOr<std::vector<std::string>> LookupOne(const std::string& host, const std::string& dns,
                                                   absl::Duration dns_timeout,
                                                   const zintrasync::Signal* cancel) {
  if (absl::Status s = InitLibrary(); !s.ok()) return s;
  const bool local = dns == kLocalDNS;
  ares_options opts{};
  int mask = 0;
  char dns_only[] = "b";
  if (!local) {
    opts.lookups = dns_only;
    opts.timeout = kServerQueryTimeoutMs;
    opts.tries = kServerQueryTries;
    mask = ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  }
  ares_channel channel = nullptr;
  int rc = ares_init_options(&channel, &opts, mask);
  if (rc != ARES_SUCCESS) {
    return absl::UnavailableError(absl::StrCat("init resolver fail: ", ares_strerror(rc)));
  }
  if (!local) {
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, dns.c_str(), &a4) != 1 && inet_pton(AF_INET6, dns.c_str(), &a6) != 1) {
      ares_destroy(channel);
      return absl::InvalidArgumentError(absl::StrCat("invalid dns server address: ", dns));
    }
    rc = ares_set_servers_csv(channel, dns.c_str());
    if (rc != ARES_SUCCESS) {
      ares_destroy(channel);
      return absl::InvalidArgumentError(absl::StrCat("set dns server fail: ", ares_strerror(rc)));
    }
  }

  LookupResult result;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAddrInfo, &result);
  std::optional<absl::Time> deadline;
  if (local) deadline = absl::Now() + dns_timeout;
  Drive(channel, result, deadline, cancel);
  ares_destroy(channel);  // completes anything still pending

  if (result.status == ARES_ENOTFOUND || result.status == ARES_ENODATA) {
    return std::vector<std::string>{};
  }
  if (result.status == ARES_ECANCELLED && cancel != nullptr && cancel->IsReady()) {
    return absl::CancelledError(absl::StrCat("lookup ", host, ": operation was canceled"));
  }
  if (result.status == ARES_ECANCELLED) {
    return absl::DeadlineExceededError(absl::StrCat("lookup ", host, ": i/o timeout"));
  }
  if (result.status != ARES_SUCCESS) {
    return absl::UnavailableError(
        absl::StrCat("lookup ", host, ": ", ares_strerror(result.status)));
  }
  return std::move(result.ips);
}

std::string DNSName(const std::string& dns) {
  if (dns == kLocalDNS) return dns;
  if (dns.find(':') != std::string::npos) return absl::StrCat("[", dns, "]:53");
  return absl::StrCat(dns, ":53");
}

}  // namespace

std::vector<std::string> ResolveDomain(const std::string& host,
                                       const std::vector<std::string>& local_dns,
                                       absl::Duration dns_timeout, const logger::Logger& log,
                                       const zintrasync::Signal* cancel) {
  for (const std::string& dns : local_dns) {
    if (cancel != nullptr && cancel->IsReady()) break;
    absl::StatusOr<std::vector<std::string>> ips = LookupOne(host, dns, dns_timeout, cancel);
    if (!ips.ok()) {
      log.Error("dns resolve fail", {{"dns", DNSName(dns)}, {"error", ips.status()}});
      continue;
    }
    if (ips->empty()) {
      log.Error("dns server return no RRs", {{"dns", DNSName(dns)}});
      continue;
    }
    return *std::move(ips);
  }
  return {};
}

}  // namespace zintra::upstream
