#include "lib/rpcserver/guard.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "lib/forker/listener.h"
#include "lib/logger/logger.h"
#include "lib/rpcserver/relay_io.h"
#include "lib/zintrasync/thread_name.h"

namespace zintra::rpcserver {
namespace {

using internal::CloseFd;
using internal::FrameReader;
using internal::LocalPort;
using internal::LoopbackPair;
using internal::MessageScreen;
using internal::TokenBucket;
using internal::WriteSome;

constexpr size_t kPrefaceLen = 24;
constexpr uint8_t kData = 0x0;
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kRstStream = 0x3;
constexpr uint8_t kSettings = 0x4;
constexpr uint8_t kPing = 0x6;
constexpr uint8_t kFlagAck = 0x1;
constexpr uint8_t kFlagEndStream = 0x1;
constexpr uint32_t kCancel = 0x8;
constexpr uint32_t kEnhanceYourCalm = 0xb;
constexpr int kTickMs = 100;
constexpr absl::Duration kLinger = absl::Seconds(1);
// How long after a refusal the freed memory is trimmed: the runtime drops the connection's
// streams once it sees its end closed, which follows the refusal at once.
constexpr absl::Duration kTrimDelay = absl::Milliseconds(500);

constexpr char kRelayHost[] = "127.0.0.1:";
constexpr char kRelayName[] = "zintra-relay.";

std::string RstStream(uint32_t stream, uint32_t code) {
  std::string f = {0, 0, 4, kRstStream, 0};
  for (uint32_t v : {stream, code}) {
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return f;
}

}  // namespace

struct ConnGuard::Conn {
  Conn(int c, int g, const GuardLimits& l)
      : client(c),
        grpc(g),
        screen(l.max_message),
        resets(l.reset_burst, l.reset_rate),
        settings(l.settings_burst, l.settings_rate),
        pings(l.ping_burst, l.ping_rate) {}
  ~Conn() {
    CloseFd(client);
    CloseFd(grpc);
  }
  int client;
  int grpc;          // our end of the pair; gRPC holds the other
  std::string up;    // client -> gRPC, read but not written yet
  std::string down;  // gRPC -> client, likewise
  // Readiness as the edge-triggered events last told it: a read that returned less than it
  // asked for, or a write that took less than it was given, clears it until the next event.
  bool client_in = true;
  bool client_out = true;
  bool grpc_in = true;
  bool grpc_out = true;
  FrameReader up_frames{kPrefaceLen};
  FrameReader down_frames{0};  // the bytes the client was sent
  MessageScreen screen;        // the client's messages, for oversized ones
  // The streams refused in the chunk being taken.
  struct Refusal {
    size_t end;  // in the chunk, of the frame after which gRPC is told
    uint32_t stream;
    uint64_t length;  // of the message
  };
  std::vector<Refusal> refusals;
  std::string to_client;  // resets of ours waiting for a frame boundary of gRPC's (see down)
  TokenBucket resets;
  TokenBucket settings;
  TokenBucket pings;
  uint32_t last_stream = 0;  // highest client stream seen
  // Client streams passed on to gRPC and not answered yet in what the client was sent (see
  // max_open_streams), and the highest one passed on.
  absl::flat_hash_set<uint32_t> open;
  uint32_t last_opened = 0;
  // The bytes at the front of `up` that may go to gRPC; the rest starts with a frame that opens
  // a stream beyond the limit (the client is paused: nothing more is read from it).
  size_t up_admitted = 0;
  FrameReader up_admit_frames{kPrefaceLen};  // the bytes admitted
  // Since when the client is paused with none of its streams answered.
  absl::Time paused_since = absl::InfiniteFuture();
  bool client_hup = false;   // the client hung up, or its socket failed
  std::string peer_key;      // the peer text gRPC reports for our end (TCP clients only)
  bool grpc_closed = false;  // gRPC's end is done; deliver `down`, then close
  std::string abuse;         // why the client is refused, once it is
  absl::Time down_stalled_since = absl::InfiniteFuture();
  bool ready = false;      // epoll reported an event
  bool lingering = false;  // closing: see Linger()
  absl::Time linger_until;
};

ConnGuard::ConnGuard(const GuardLimits& limits, LoggerGetter event_log)
    : limits_(limits), event_log_(std::move(event_log)) {}

absl::StatusOr<std::unique_ptr<ConnGuard>> ConnGuard::Create(const GuardLimits& limits,
                                                             LoggerGetter event_log) {
  std::unique_ptr<ConnGuard> g(new ConnGuard(limits, std::move(event_log)));
  g->chunk_ = std::make_unique<char[]>(kRelayChunk);
  g->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  g->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g->epoll_fd_ < 0 || g->wake_fd_ < 0) {
    return absl::InternalError(absl::StrCat("grpc guard epoll: ", strerror(errno)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(g->epoll_fd_, EPOLL_CTL_ADD, g->wake_fd_, &ev);
  return g;
}

ConnGuard::~ConnGuard() {
  Stop(absl::ZeroDuration());
  CloseFd(epoll_fd_);
  CloseFd(wake_fd_);
}

std::string ConnGuard::RealPeer(const std::string& addr) const {
  absl::MutexLock lock(&mu_);
  auto it = peers_.find(addr);
  return it == peers_.end() ? addr : it->second;
}

void ConnGuard::Forget(const Conn& c) {
  if (c.peer_key.empty()) return;
  absl::MutexLock lock(&mu_);
  peers_.erase(c.peer_key);
}

bool ConnGuard::relaying() const {
  absl::MutexLock lock(&mu_);
  return running_;
}

int64_t ConnGuard::refused() const {
  absl::MutexLock lock(&mu_);
  return refused_;
}

bool ConnGuard::PairForTcp(int* ours, int* theirs, std::string* peer_key) {
  // An abstract name (no file; gone with the socket) unique to this process and pair. A name
  // already taken by someone else only costs the next one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) break;
    const std::string name = absl::StrCat(kRelayName, getpid(), ".", pair_serial_.fetch_add(1));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.data(), std::min(name.size(), sizeof(sa.sun_path) - 1));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(pair[0], reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      *ours = pair[0];
      *theirs = pair[1];
      *peer_key = absl::StrCat("unix-abstract:", name);
      return true;
    }
    close(pair[0]);
    close(pair[1]);
  }
  if (!LoopbackPair(ours, theirs)) return false;
  int one = 1;
  setsockopt(*ours, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(*theirs, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  *peer_key = absl::StrCat(kRelayHost, LocalPort(*ours));
  return true;
}

int ConnGuard::Wrap(int client, std::string_view read) {
  // gRPC tells the peer by the kind of its descriptor: a unix client stays "unix:".
  sockaddr_storage ss{};
  socklen_t ss_len = sizeof(ss);
  const bool unix_client = getsockname(client, reinterpret_cast<sockaddr*>(&ss), &ss_len) == 0 &&
                           ss.ss_family == AF_UNIX;
  int pair[2] = {-1, -1};
  std::string peer_key;
  const bool paired =
      unix_client ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0
                  : PairForTcp(&pair[0], &pair[1], &peer_key);
  if (!paired) {
    close(client);
    return -1;
  }
  const int theirs = pair[1];
  if (!unix_client) {
    // A stream counts as answered once its headers are in the client's socket (see
    // max_open_streams): a bounded send buffer (the kernel doubles it) keeps a client that
    // does not read from having thousands of them answered into it.
    int size = static_cast<int>(kRelayBuffer / 2);
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  auto c = std::make_unique<Conn>(client, pair[0], limits_);
  Take(*c, read, absl::Now());
  std::string real = unix_client ? std::string() : forker::PeerName(client);
  if (!real.empty()) c->peer_key = std::move(peer_key);
  std::thread ended;  // a relay thread that ended for want of connections
  {
    absl::MutexLock lock(&mu_);
    if (stopping_) {
      close(theirs);
      return -1;  // `c` closes the client
    }
    if (!c->peer_key.empty()) peers_[c->peer_key] = std::move(real);
    incoming_.push_back(std::move(c));
    if (!running_) {
      running_ = true;
      ended = std::move(thread_);
      thread_ = std::thread([this] {
        zintrasync::NameThisThread("grpc-guard");
        Loop();
      });
    }
  }
  if (ended.joinable()) ended.join();
  uint64_t v = 1;
  (void)!write(wake_fd_, &v, sizeof(v));
  return theirs;
}

void ConnGuard::Stop(absl::Duration flush) {
  std::thread relay;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    if (!stopping_) {
      stopping_ = true;
      flush_until_ = absl::Now() + flush;
    }
    stopped_ = true;
    relay = std::move(thread_);
  }
  uint64_t v = 1;
  (void)!write(wake_fd_, &v, sizeof(v));
  if (relay.joinable()) relay.join();
}

void ConnGuard::Watch(Conn& c, std::string_view fresh, absl::Time now) {
  c.up_frames.Feed(
      fresh,
      [&](uint8_t type, uint8_t flags, uint32_t stream, size_t length) {
        if (!c.abuse.empty()) return false;
        c.last_stream = std::max(c.last_stream, stream);
        if (type == kRstStream && !c.resets.Take(now)) {
          c.abuse = "too many stream resets";
        } else if (type == kSettings && (flags & kFlagAck) == 0 && !c.settings.Take(now)) {
          c.abuse = "too many settings frames";
        } else if (type == kPing && (flags & kFlagAck) == 0 && !c.pings.Take(now)) {
          c.abuse = "too many ping frames";
        }
        return c.screen.Begin(type, flags, stream, length);
      },
      [&](std::string_view piece, bool last) {
        if (c.screen.Payload(piece, last)) {
          c.refusals.push_back({static_cast<size_t>(piece.data() + piece.size() - fresh.data()),
                                c.screen.refused_stream(), c.screen.refused_length()});
        }
      });
  if (c.abuse.empty() &&
      (c.screen.refused() > kMaxRefusedStreams || c.screen.streams() > kMaxScreenedStreams)) {
    c.abuse = "too many refused or unfinished messages";
  }
}

void ConnGuard::Take(Conn& c, std::string_view fresh, absl::Time now) {
  Watch(c, fresh, now);
  if (!c.abuse.empty()) {
    c.refusals.clear();
    return;
  }
  if (c.refusals.empty()) {
    c.up.append(fresh);
    return;
  }
  size_t from = 0;
  for (const Conn::Refusal& r : c.refusals) {
    c.up.append(fresh.substr(from, r.end - from));
    c.up += RstStream(r.stream, kCancel);
    from = r.end;
    c.to_client += RstStream(r.stream, kEnhanceYourCalm);
    if (event_log_) {
      event_log_().Warn("refuse grpc message too large",
                        {{"size", static_cast<int64_t>(r.length)},
                         {"limit", static_cast<int64_t>(limits_.max_message)}});
    }
  }
  c.up.append(fresh.substr(from));
  c.refusals.clear();
}

void ConnGuard::PlaceForClient(Conn& c) {
  FrameReader at = c.down_frames;
  const size_t boundary = at.FeedUntil(c.down, [](uint8_t, uint8_t, uint32_t) { return false; });
  if (!at.AtBoundary()) return;  // within a frame of gRPC's: once more of it arrived
  c.down.insert(boundary, c.to_client);
  c.to_client.clear();
}

void ConnGuard::Admit(Conn& c) {
  const auto limit = static_cast<size_t>(std::max(limits_.max_open_streams, 1));
  // A paused client goes on only once a quarter of its streams were answered: a client that
  // asks on while answers leave in ones would otherwise have every call cost a relay turn.
  if (Paused(c) && c.open.size() > limit - (limit + 3) / 4) return;
  c.up_admitted += c.up_admit_frames.FeedUntil(
      std::string_view(c.up).substr(c.up_admitted), [&](uint8_t type, uint8_t, uint32_t stream) {
        if (type == kHeaders && (stream & 1u) != 0 && stream > c.last_opened) {
          if (c.open.size() >= limit) return false;
          c.last_opened = stream;
          c.open.insert(stream);
        } else if (type == kRstStream) {
          c.open.erase(stream);
        }
        return true;
      });
}

bool ConnGuard::Paused(const Conn& c) const { return c.up_admitted < c.up.size(); }

void ConnGuard::Refuse(Conn& c) {
  // Not pushed back by later refusals: a flood that goes on still gets its memory trimmed.
  if (trim_due_ == absl::InfiniteFuture()) trim_due_ = absl::Now() + kTrimDelay;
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
    c.up_admitted = 0;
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

bool ConnGuard::Move(Conn& c, bool up, absl::Time now, bool tick, bool* progress) {
  const int from = up ? c.client : c.grpc;
  const int to = up ? c.grpc : c.client;
  bool& in = up ? c.client_in : c.grpc_in;
  bool& out = up ? c.grpc_out : c.client_out;
  std::string& pending = up ? c.up : c.down;
  FrameReader* sent_frames = up ? nullptr : &c.down_frames;
  auto send_some = [&](const char* data, size_t len) -> ssize_t {
    for (;;) {
      ssize_t n = send(to, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        if (static_cast<size_t>(n) < len) out = false;
        if (!up && n > 0) c.down_stalled_since = absl::InfiniteFuture();  // the client reads
        if (sent_frames != nullptr) {
          sent_frames->Feed(std::string_view(data, static_cast<size_t>(n)),
                            [&c](uint8_t type, uint8_t flags, uint32_t stream) {
                              // The answer began (its headers) or the stream ended.
                              const bool answered =
                                  type == kHeaders || type == kRstStream ||
                                  (type == kData && (flags & kFlagEndStream) != 0);
                              if (answered && c.open.erase(stream) > 0) {
                                c.paused_since = absl::InfiniteFuture();
                              }
                            });
        }
        if (n > 0) *progress = true;
        return n;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        out = false;
        return 0;
      }
      return -1;
    }
  };
  // A client resetting streams fast: its bytes wait for the tick (see reset_hold).
  auto held = [&] {
    return up && !tick && c.resets.Available(now) < c.resets.burst() - limits_.reset_hold;
  };
  // What of `pending` may go now: for the client, the bytes admitted (see Admit).
  auto flush = [&]() -> bool {
    if (up) Admit(c);
    const size_t ready = up ? c.up_admitted : pending.size();
    if (ready == 0 || !out || held()) return true;
    ssize_t n = send_some(pending.data(), ready);
    if (n < 0) return false;
    pending.erase(0, static_cast<size_t>(n));
    if (up) c.up_admitted -= static_cast<size_t>(n);
    return true;
  };
  if (!up && !c.to_client.empty()) PlaceForClient(c);
  if (!pending.empty() && !flush()) return false;
  // Reading goes on ahead of a slow receiver up to the bound: the client's frames are then
  // judged as fast as it sends them, not as fast as gRPC takes them. What a paused client sends
  // stays in its socket until enough of its streams were answered (see Admit).
  if (!in || pending.size() >= kRelayBuffer || (!up && c.grpc_closed)) return true;
  if (up && Paused(c)) return true;
  char* chunk = chunk_.get();
  ssize_t n;
  do {
    n = recv(from, chunk, kRelayChunk, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    in = false;
    return true;
  }
  if (n <= 0) {
    if (!up) {
      c.grpc_closed = true;
      return true;
    }
    // The client is gone: what it sent last goes on as far as gRPC takes it at once.
    if (!pending.empty()) (void)flush();
    return false;
  }
  const auto len = static_cast<size_t>(n);
  if (len < kRelayChunk) in = false;  // drained; the next arrival is a new edge
  *progress = true;
  if (up) {
    // Through `pending`, which is then mostly empty: the stream limit may stop it mid-chunk.
    Take(c, std::string_view(chunk, len), now);
    if (!c.abuse.empty()) return true;
    return flush();
  }
  if (!c.to_client.empty()) {  // ours go first where gRPC's next frame begins
    pending.append(chunk, len);
    PlaceForClient(c);
    return flush();
  }
  if (!pending.empty() || !out || held()) {
    pending.append(chunk, len);
    return true;
  }
  ssize_t w = send_some(chunk, len);
  if (w < 0) return false;
  pending.assign(chunk + w, len - static_cast<size_t>(w));
  return true;
}

ConnGuard::Pumped ConnGuard::Pump(Conn& c, absl::Time now, bool tick) {
  if (c.lingering) return Linger(c, now) ? Pumped::kIdle : Pumped::kClose;
  if (!c.abuse.empty()) {  // already in the bytes read before the hand-off
    Refuse(c);
    return Linger(c, now) ? Pumped::kIdle : Pumped::kClose;
  }
  // A few chunks per turn, so that one busy connection cannot hold up the others.
  constexpr int kTurns = 8;
  bool progress = true;
  int turns = 0;
  for (; progress && turns < kTurns; ++turns) {
    progress = false;
    if (!Move(c, /*up=*/true, now, tick, &progress)) return Pumped::kClose;
    if (!c.abuse.empty()) {
      Refuse(c);
      return Linger(c, now) ? Pumped::kIdle : Pumped::kClose;
    }
    if (!Move(c, /*up=*/false, now, tick, &progress)) return Pumped::kClose;
  }
  if (c.grpc_closed && c.down.empty()) return Linger(c, now) ? Pumped::kIdle : Pumped::kClose;
  if (c.down.empty()) {
    c.down_stalled_since = absl::InfiniteFuture();
  } else if (c.down_stalled_since == absl::InfiniteFuture()) {
    // Output waits, and the client has taken none of it since it last did.
    c.down_stalled_since = now;
  }
  if (now - c.down_stalled_since >= limits_.stall_timeout) return Pumped::kClose;
  if (!Paused(c)) {
    c.paused_since = absl::InfiniteFuture();
  } else if (c.paused_since == absl::InfiniteFuture()) {
    c.paused_since = now;
  }
  if (now - c.paused_since >= limits_.stall_timeout) return Pumped::kClose;
  // A paused client that hung up: its end waits behind what is not read.
  if (c.client_hup && Paused(c)) return Pumped::kClose;
  return progress && turns == kTurns ? Pumped::kMore : Pumped::kIdle;
}

void ConnGuard::Loop() {
  std::vector<std::unique_ptr<Conn>> conns;
  // The pointer tags which end an event is for: gRPC's end has the low bit set.
  auto add = [&](Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = reinterpret_cast<uintptr_t>(&c);
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.client, &ev);
    ev.data.u64 = reinterpret_cast<uintptr_t>(&c) | 1u;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.grpc, &ev);
  };
  epoll_event events[64];
  absl::Time last_full = absl::InfinitePast();
  absl::Time idle_since = absl::Now();  // since when `conns` has been empty
  bool more = false;                    // a connection has work left from its last turn
  for (;;) {
    int n = epoll_wait(epoll_fd_, events, 64, more ? 0 : kTickMs);
    const absl::Time now = absl::Now();
    const bool full = now - last_full >= absl::Milliseconds(kTickMs);
    if (full) last_full = now;
    bool stopping = false;
    absl::Time flush_until;
    bool woken = false;
    {
      absl::MutexLock lock(&mu_);
      for (auto& c : incoming_) {
        add(*c);
        c->ready = true;
        conns.push_back(std::move(c));
      }
      incoming_.clear();
      stopping = stopping_;
      flush_until = flush_until_;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == 0) {
        woken = true;
        continue;
      }
      auto* c = reinterpret_cast<Conn*>(tag & ~uint64_t{1});
      const uint32_t e = events[i].events;
      const bool in = (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      const bool out = (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
      if ((tag & 1u) != 0) {
        c->grpc_in = c->grpc_in || in;
        c->grpc_out = c->grpc_out || out;
      } else {
        c->client_in = c->client_in || in;
        c->client_out = c->client_out || out;
        c->client_hup = c->client_hup || (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      }
      c->ready = true;
    }
    if (woken) {
      uint64_t drain = 0;
      (void)!read(wake_fd_, &drain, sizeof(drain));
    }
    // Connections with events or work left, and once per tick all of them, for the stall
    // and linger checks.
    more = false;
    std::erase_if(conns, [&](std::unique_ptr<Conn>& c) {
      if (!c->ready && !full && !stopping) return false;
      c->ready = false;
      switch (Pump(*c, now, full)) {
        case Pumped::kClose:
          Forget(*c);
          return true;
        case Pumped::kMore:
          c->ready = true;
          more = true;
          return false;
        case Pumped::kIdle:
          return false;
      }
      return false;
    });
    if (now >= trim_due_) {
      trim_due_ = absl::InfiniteFuture();
      malloc_trim(0);
    }
    if (stopping && (conns.empty() || now >= flush_until)) break;
    if (!conns.empty() || trim_due_ != absl::InfiniteFuture()) {
      idle_since = now;
    } else if (now - idle_since >= limits_.idle_exit) {
      absl::MutexLock lock(&mu_);
      // A connection handed in meanwhile is taken on the next turn; otherwise the next Wrap
      // starts a new thread.
      if (incoming_.empty()) {
        running_ = false;
        return;
      }
    }
  }
  for (const auto& c : conns) Forget(*c);
  conns.clear();
}

}  // namespace zintra::rpcserver
