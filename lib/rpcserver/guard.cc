#include "lib/rpcserver/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "lib/forker/listener.h"
#include "lib/logger/logger.h"
#include "lib/rpcserver/relay_io.h"

namespace zintra::rpcserver {
namespace {

using internal::CloseFd;
using internal::FrameReader;
using internal::LocalPort;
using internal::LoopbackPair;
using internal::ReadSome;
using internal::TokenBucket;
using internal::WriteSome;

constexpr size_t kPrefaceLen = 24;
constexpr uint8_t kRstStream = 0x3;
constexpr uint8_t kSettings = 0x4;
constexpr uint8_t kPing = 0x6;
constexpr uint8_t kFlagAck = 0x1;
constexpr uint32_t kEnhanceYourCalm = 0xb;
constexpr int kTickMs = 100;
constexpr absl::Duration kLinger = absl::Seconds(1);

constexpr std::string_view kRelayHost = "127.0.0.1:";

}  // namespace

struct ConnGuard::Conn {
  Conn(int c, int g, const GuardLimits& l)
      : client(c),
        grpc(g),
        resets(l.reset_burst, l.reset_rate),
        settings(l.settings_burst, l.settings_rate),
        pings(l.ping_burst, l.ping_rate) {}
  ~Conn() {
    CloseFd(client);
    CloseFd(grpc);
  }
  int client;
  int grpc;          // our end of the pair; gRPC holds the other
  std::string up;    // client -> gRPC, not written yet
  std::string down;  // gRPC -> client, not written yet
  FrameReader up_frames{kPrefaceLen};
  FrameReader down_frames{0};
  TokenBucket resets;
  TokenBucket settings;
  TokenBucket pings;
  uint32_t last_stream = 0;  // highest client stream seen
  uint16_t relay_port = 0;   // our end's port, which gRPC reports as the peer's (TCP only)
  bool grpc_closed = false;  // gRPC's end is done; deliver `down`, then close
  std::string abuse;         // why the client is refused, once it is
  absl::Time down_stalled_since = absl::InfiniteFuture();
  uint32_t registered = 0;  // epoll events registered (all ones: not yet)
  bool ready = false;       // epoll reported an event
  bool lingering = false;   // closing: see Linger()
  absl::Time linger_until;
};

ConnGuard::ConnGuard(const GuardLimits& limits, LoggerGetter event_log)
    : limits_(limits), event_log_(std::move(event_log)) {}

absl::StatusOr<std::unique_ptr<ConnGuard>> ConnGuard::Create(const GuardLimits& limits,
                                                             LoggerGetter event_log) {
  std::unique_ptr<ConnGuard> g(new ConnGuard(limits, std::move(event_log)));
  g->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  g->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g->epoll_fd_ < 0 || g->wake_fd_ < 0) {
    return absl::InternalError(absl::StrCat("grpc guard epoll: ", strerror(errno)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(g->epoll_fd_, EPOLL_CTL_ADD, g->wake_fd_, &ev);
  g->thread_ = std::thread([p = g.get()] { p->Loop(); });
  return g;
}

ConnGuard::~ConnGuard() {
  Stop(absl::ZeroDuration());
  CloseFd(epoll_fd_);
  CloseFd(wake_fd_);
}

std::string ConnGuard::RealPeer(const std::string& addr) const {
  uint32_t port = 0;
  if (!addr.starts_with(kRelayHost) ||
      !absl::SimpleAtoi(absl::string_view(addr).substr(kRelayHost.size()), &port) ||
      port > 0xffff) {
    return addr;
  }
  absl::MutexLock lock(&mu_);
  auto it = peers_.find(static_cast<uint16_t>(port));
  return it == peers_.end() ? addr : it->second;
}

void ConnGuard::Forget(const Conn& c) {
  if (c.relay_port == 0) return;
  absl::MutexLock lock(&mu_);
  peers_.erase(c.relay_port);
}

int64_t ConnGuard::refused() const {
  absl::MutexLock lock(&mu_);
  return refused_;
}

int ConnGuard::Wrap(int client, std::string_view read) {
  int ours = -1;
  int theirs = -1;
  // gRPC tells the peer by the kind of its descriptor: a unix client stays "unix:".
  sockaddr_storage ss{};
  socklen_t ss_len = sizeof(ss);
  const bool unix_client = getsockname(client, reinterpret_cast<sockaddr*>(&ss), &ss_len) == 0 &&
                           ss.ss_family == AF_UNIX;
  int pair[2] = {-1, -1};
  const bool paired =
      unix_client ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0
                  : LoopbackPair(&pair[0], &pair[1]);
  if (!paired) {
    close(client);
    return -1;
  }
  ours = pair[0];
  theirs = pair[1];
  int one = 1;
  setsockopt(ours, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(theirs, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  auto c = std::make_unique<Conn>(client, ours, limits_);
  c->up.assign(read);
  Watch(*c, read, absl::Now());
  std::string real = unix_client ? std::string() : forker::PeerName(client);
  if (!real.empty()) c->relay_port = LocalPort(ours);
  {
    absl::MutexLock lock(&mu_);
    if (stopping_) {
      close(theirs);
      return -1;  // `c` closes the client
    }
    if (c->relay_port != 0) peers_[c->relay_port] = std::move(real);
    incoming_.push_back(std::move(c));
  }
  uint64_t v = 1;
  (void)!write(wake_fd_, &v, sizeof(v));
  return theirs;
}

void ConnGuard::Stop(absl::Duration flush) {
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    if (!stopping_) {
      stopping_ = true;
      flush_until_ = absl::Now() + flush;
    }
    stopped_ = true;
  }
  uint64_t v = 1;
  (void)!write(wake_fd_, &v, sizeof(v));
  if (thread_.joinable()) thread_.join();
}

void ConnGuard::Watch(Conn& c, std::string_view fresh, absl::Time now) {
  c.up_frames.Feed(fresh, [&](uint8_t type, uint8_t flags, uint32_t stream) {
    if (!c.abuse.empty()) return;
    c.last_stream = std::max(c.last_stream, stream);
    if (type == kRstStream && !c.resets.Take(now)) {
      c.abuse = "too many stream resets";
    } else if (type == kSettings && (flags & kFlagAck) == 0 && !c.settings.Take(now)) {
      c.abuse = "too many settings frames";
    } else if (type == kPing && (flags & kFlagAck) == 0 && !c.pings.Take(now)) {
      c.abuse = "too many ping frames";
    }
  });
}

void ConnGuard::Refuse(Conn& c) {
  // GOAWAY only where a frame of gRPC's may start; otherwise the cut alone must do.
  if (c.down_frames.AtBoundary()) {
    std::string goaway = {0, 0, 8, 7, 0, 0, 0, 0, 0};
    for (uint32_t v : {c.last_stream, kEnhanceYourCalm}) {
      for (int i = 3; i >= 0; --i) goaway.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    c.down.clear();
    size_t ignored = 0;
    WriteSome(c.client, goaway, &ignored, nullptr);
  }
  {
    absl::MutexLock lock(&mu_);
    ++refused_;
  }
  if (event_log_) {
    event_log_().Warn("close abusive grpc connection", {{"reason", c.abuse}});
  }
}

bool ConnGuard::Linger(Conn& c, absl::Time now) {
  if (!c.lingering) {
    // A close with unread input resets the connection, and a reset discards what the client
    // has not read yet (the GOAWAY): half-close, and drain its input for a moment first.
    shutdown(c.client, SHUT_WR);
    CloseFd(c.grpc);
    c.up.clear();
    c.down.clear();
    c.lingering = true;
    c.linger_until = now + kLinger;
  }
  char chunk[16384];
  for (;;) {
    ssize_t n = recv(c.client, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;
  }
  return now < c.linger_until;
}

bool ConnGuard::Pump(Conn& c, absl::Time now) {
  if (c.lingering) return Linger(c, now);
  bool progress = true;
  while (progress) {
    progress = false;
    // Client -> gRPC, watching the client's frames.
    if (c.up.size() < kRelayBuffer) {
      std::string_view fresh;
      const bool open = ReadSome(c.client, c.up, kRelayBuffer, &fresh);
      Watch(c, fresh, now);
      if (!c.abuse.empty()) {
        Refuse(c);
        return Linger(c, now);
      }
      if (!fresh.empty()) progress = true;
      if (!open && c.up.empty()) return false;  // the client is gone
      if (!open) {
        // Deliver what the client sent last, then end.
        size_t n = 0;
        WriteSome(c.grpc, c.up, &n, nullptr);
        return false;
      }
    }
    size_t n = 0;
    if (!WriteSome(c.grpc, c.up, &n, nullptr)) return false;
    if (n > 0) progress = true;
    // gRPC -> client.
    if (!c.grpc_closed && c.down.size() < kRelayBuffer) {
      std::string_view fresh;
      if (!ReadSome(c.grpc, c.down, kRelayBuffer, &fresh)) c.grpc_closed = true;
      if (!fresh.empty()) progress = true;
    }
    if (!WriteSome(c.client, c.down, &n, &c.down_frames)) return false;
    if (n > 0) {
      progress = true;
      c.down_stalled_since = absl::InfiniteFuture();  // the client reads
    }
  }
  if (c.grpc_closed && c.down.empty()) return Linger(c, now);
  if (c.down.empty()) {
    c.down_stalled_since = absl::InfiniteFuture();
  } else if (c.down_stalled_since == absl::InfiniteFuture()) {
    // Waiting output, and this pass wrote none of it.
    c.down_stalled_since = now;
  }
  return now - c.down_stalled_since < limits_.stall_timeout;
}

void ConnGuard::Loop() {
  std::vector<std::unique_ptr<Conn>> conns;
  auto update = [&](Conn& c) {
    constexpr uint32_t kIn = EPOLLIN;
    constexpr uint32_t kOut = EPOLLOUT;
    const uint32_t client_ev =
        (c.up.size() < kRelayBuffer ? kIn : 0u) | (!c.down.empty() ? kOut : 0u);
    const uint32_t grpc_ev =
        (!c.grpc_closed && c.down.size() < kRelayBuffer ? kIn : 0u) | (!c.up.empty() ? kOut : 0u);
    const uint32_t both = c.lingering ? kIn : client_ev | (grpc_ev << 16);
    if (both == c.registered) return;
    const int op = c.registered == 0xffffffffu ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    epoll_event ev{};
    ev.data.ptr = &c;
    ev.events = c.lingering ? kIn : client_ev;
    epoll_ctl(epoll_fd_, op, c.client, &ev);
    ev.events = grpc_ev;
    if (c.grpc >= 0) epoll_ctl(epoll_fd_, op, c.grpc, &ev);
    c.registered = both;
  };
  epoll_event events[64];
  absl::Time last_full = absl::InfinitePast();
  for (;;) {
    int n = epoll_wait(epoll_fd_, events, 64, kTickMs);
    const absl::Time now = absl::Now();
    const bool full = now - last_full >= absl::Milliseconds(kTickMs);
    if (full) last_full = now;
    bool stopping = false;
    absl::Time flush_until;
    {
      absl::MutexLock lock(&mu_);
      for (auto& c : incoming_) {
        c->registered = 0xffffffffu;
        conns.push_back(std::move(c));
      }
      incoming_.clear();
      stopping = stopping_;
      flush_until = flush_until_;
    }
    uint64_t drain = 0;
    (void)!read(wake_fd_, &drain, sizeof(drain));
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr != nullptr) static_cast<Conn*>(events[i].data.ptr)->ready = true;
    }
    // Connections with events, new ones, and once per tick all of them, for the stall check.
    std::erase_if(conns, [&](std::unique_ptr<Conn>& c) {
      if (!c->ready && c->registered != 0xffffffffu && !full && !stopping) return false;
      c->ready = false;
      if (!Pump(*c, now)) {
        Forget(*c);
        return true;
      }
      update(*c);
      return false;
    });
    if (stopping && (conns.empty() || now >= flush_until)) break;
  }
  for (const auto& c : conns) Forget(*c);
  conns.clear();
}

}  // namespace zintra::rpcserver
