/*
 * Creates listening sockets and accepts connections on them, with a shutdown that can interrupt
 * waiting threads. Newly opened TCP and unix sockets go through FromFd just like inherited ones,
 * so kind, address and port are always read back from the kernel and both descriptors are set up
 * in one place. Accepting threads register under accept_lock_ and poll the socket together with an
 * eventfd. Close marks the listener closed, fires the eventfd and waits for the count of
 * registered threads to reach zero; only then does it release the descriptors.
 */
#include "lib/forker/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace zintra::forker {
namespace {

// The error number is passed in because cleanup between the failure and this call, such as close,
// may overwrite errno.
absl::Status ErrnoStatus(const std::string& what, int err) {
  return absl::Status(absl::ErrnoToStatusCode(err), absl::StrCat(what, ": ", strerror(err)));
}

// "host:port" or "[v6]:port" into its parts; the host may be empty (all interfaces).
absl::Status SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  // Splitting at the last colon turns "[::1]:6026" into "[::1]" and "6026". An unbracketed
  // "::1:80" leaves the host "::1", which still has a colon and is refused as ambiguous.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(absl::StrCat("address ", address, ": missing port"));
  }
  std::string h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return absl::InvalidArgumentError(absl::StrCat("address ", address, ": too many colons"));
  }
  *host = h;
  *port = address.substr(colon + 1);
  if (port->empty()) {
    return absl::InvalidArgumentError(absl::StrCat("address ", address, ": missing port"));
  }
  return absl::OkStatus();
}

// Formats a bound inet address the way addresses are written in configuration.
std::string FormatInet(const sockaddr_storage& ss, int* port) {
  // The IPv6 length is enough for both families. IPv6 hosts get brackets so that the text can be
  // split into host and port again.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof(buf));
    *port = ntohs(sa->sin6_port);
    return absl::StrCat("[", buf, "]:", *port);
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof(buf));
  *port = ntohs(sa->sin_port);
  return absl::StrCat(buf, ":", *port);
}

// Both the listening socket and its wake-up eventfd; used by every constructor path.
absl::Status PrepareListeningFd(int fd, int* wake_fd) {
  // Non-blocking so that an Accept that lost the race for a connection (to another thread or
  // to the other process during a hot restart) goes back to poll instead of blocking.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return ErrnoStatus("set non-blocking", errno);
  }
  // An inherited descriptor had to arrive without this flag to survive exec. Without setting it
  // here, programs started later would inherit the listening socket too.
  int fdflags = fcntl(fd, F_GETFD);
  if (fdflags < 0 || fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC) < 0) {
    return ErrnoStatus("set close-on-exec", errno);
  }
  *wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The eventfd is created last, so an error return never leaves one open and the caller has just
  // the socket to close.
  if (*wake_fd < 0) return ErrnoStatus("eventfd", errno);
  return absl::OkStatus();
}

// Accept errors after which the next connection may well succeed.
bool IsTransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    // The usual result of losing a race: poll reported a connection, but another thread or process
    // accepted it first.
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // a firewall rule refused this one connection
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: retrying at once would spin, so Accept waits a little.
bool IsResourceAcceptError(int err) {
  // The connection stays queued after these errors, so poll would report the socket readable again
  // immediately.
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Limits a lasting shortage to about 20 attempts a second.
constexpr int kResourceBackoffMs = 50;

}  // namespace

Listener::Listener(int fd, int wake_fd, ListenerKind kind, std::string address, int port)
    : fd_(fd), wake_fd_(wake_fd), kind_(kind), address_(std::move(address)), port_(port) {}

Listener::~Listener() { Close(); }

int Listener::port() const { return kind_ == ListenerKind::kTcp ? port_ : 0; }

absl::StatusOr<std::unique_ptr<Listener>> Listener::Listen(const std::string& address) {
  if (address.find('/') != std::string::npos ||
      (address.size() >= 5 && address.compare(address.size() - 5, 5, ".sock") == 0)) {
    return ListenUnix(address);
  }
  return ListenTcp(address);
}

absl::StatusOr<std::unique_ptr<Listener>> Listener::ListenTcp(const std::string& host_port) {
  std::string host, port;
  absl::Status st = SplitHostPort(host_port, &host, &port);
  if (!st.ok()) return st;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the wildcard addresses. AI_NUMERICSERV refuses service
  // names, so the port has to be a number.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return absl::InvalidArgumentError(absl::StrCat("resolve ", host_port, ": ", gai_strerror(gai)));
  }
  // Returned as it stands if there is nothing to try; otherwise each failed candidate replaces it,
  // and the caller sees the last failure.
  absl::Status last = absl::UnavailableError(absl::StrCat("listen ", host_port, ": no address"));
  // With no host, prefer the IPv6 wildcard (dual stack) when the system offers it.
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) candidates.push_back(ai);
  if (host.empty()) {
    // The sort is stable so that the resolver's own order is kept within each family.
    std::stable_sort(candidates.begin(), candidates.end(), [](addrinfo* a, addrinfo* b) {
      return a->ai_family == AF_INET6 && b->ai_family != AF_INET6;
    });
  }
  int fd = -1;
  for (addrinfo* ai : candidates) {
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = ErrnoStatus(absl::StrCat("listen ", host_port), errno);
      continue;
    }
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Success leaves the loop with fd open. A failure closes it and resets fd to -1, which is what
    // the check after the loop relies on.
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) break;
    last = ErrnoStatus(absl::StrCat("listen ", host_port), errno);
    close(fd);
    fd = -1;
  }
  // The candidates point into this list, so it can't be freed before the loop is done.
  freeaddrinfo(res);
  if (fd < 0) return last;
  // Reading the address back is what turns a requested port 0 into the port the kernel chose.
  return FromFd(fd);
}

absl::StatusOr<std::unique_ptr<Listener>> Listener::ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, which keeps a terminating zero after the
  // copy.
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
    return absl::InvalidArgumentError(absl::StrCat("listen ", path, ": bad unix socket path"));
  }
  memcpy(sa.sun_path, path.data(), path.size());

  // A socket file left by a process that is gone is replaced; one that still answers is in
  // use and is left alone, as is anything that is not a socket.
  struct stat stbuf;
  // lstat does not follow links, so a symbolic link at this path counts as an existing file even
  // if it points to a socket.
  if (lstat(path.c_str(), &stbuf) == 0) {
    if (!S_ISSOCK(stbuf.st_mode)) {
      return absl::AlreadyExistsError(absl::StrCat("listen ", path, ": file exists"));
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      // A connection that succeeds proves that some process is still listening on the file.
      bool alive = connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
      close(probe);
      if (alive) {
        return absl::AlreadyExistsError(absl::StrCat("listen ", path, ": address already in use"));
      }
    }
    // bind fails on an existing path, so the old file has to go first.
    unlink(path.c_str());
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoStatus(absl::StrCat("listen ", path), errno);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return ErrnoStatus(absl::StrCat("listen ", path), err);
  }
  return FromFd(fd);
}

// Owns fd from the moment of the call: each error path closes it, so a caller must not close it
// again after a failure.
absl::StatusOr<std::unique_ptr<Listener>> Listener::FromFd(int fd) {
  int domain = 0, type = 0, accepting = 0;
  socklen_t len = sizeof(domain);
  // Doubles as the test for whether fd is an open socket at all.
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    int err = errno;
    close(fd);
    return ErrnoStatus(absl::StrCat("fd ", fd, " is not a socket"), err);
  }
  len = sizeof(type);
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
  len = sizeof(accepting);
  getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len);
  // A datagram or connected socket would pass the first check, but accept could never work on it.
  if (type != SOCK_STREAM || !accepting) {
    close(fd);
    return absl::InvalidArgumentError(absl::StrCat("fd ", fd, " is not a listening stream socket"));
  }

  sockaddr_storage ss{};
  len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int err = errno;
    close(fd);
    return ErrnoStatus("getsockname", err);
  }
  ListenerKind kind;
  std::string address;
  int port = 0;
  switch (domain) {
    case AF_INET:
    case AF_INET6:
      kind = ListenerKind::kTcp;
      address = FormatInet(ss, &port);
      break;
    case AF_UNIX: {
      kind = ListenerKind::kUnix;
      const auto* sa = reinterpret_cast<const sockaddr_un*>(&ss);
      // The returned length covers the family field as well as the path. For "/tmp/a.sock" (11
      // characters) Linux reports 2 + 11 + 1 = 14, so n is 12 and strnlen stops at the zero after
      // 11. An unnamed socket gives n = 0 and an empty address, which Close never tries to unlink.
      size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      address.assign(sa->sun_path, strnlen(sa->sun_path, n));
      break;
    }
    default:
      close(fd);
      return absl::InvalidArgumentError(
          absl::StrFormat("fd %d: unknown socket domain %d", fd, domain));
  }
  int wake_fd = -1;
  absl::Status st = PrepareListeningFd(fd, &wake_fd);
  if (!st.ok()) {
    close(fd);
    return st;
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake_fd, kind, std::move(address), port));
}

absl::StatusOr<int> Listener::Dup() const {
  if (closed_.load()) return absl::FailedPreconditionError("listener closed");
  // The copy refers to the same socket, which therefore keeps listening through it after this
  // listener closes its own descriptor.
  int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return ErrnoStatus("dup listener", errno);
  return fd;
}

bool Listener::EnterAccept() {
  absl::MutexLock lock(&accept_lock_);
  // The check and the count share the lock under which Close sets closed_. An Accept is therefore
  // either counted before Close starts waiting or turned away here.
  if (closed_.load()) return false;
  ++accepting_;
  return true;
}

void Listener::LeaveAccept() {
  // No explicit wake-up is needed, because absl::Mutex re-evaluates the condition Close awaits
  // when the lock is released.
  absl::MutexLock lock(&accept_lock_);
  --accepting_;
}

absl::StatusOr<int> Listener::Accept() {
  for (;;) {
    absl::StatusOr<int> fd = AcceptTimeout(-1);
    if (!fd.ok() || *fd >= 0) return fd;
  }
}

absl::StatusOr<int> Listener::AcceptTimeout(int timeout_ms) {
  if (!EnterAccept()) return absl::CancelledError("listener closed");
  // Leaves on every return path. A missed one would make Close wait forever.
  struct Leave {
    Listener* l;
    ~Leave() { l->LeaveAccept(); }
  } leave{this};

  using Clock = std::chrono::steady_clock;
  // Fixed once, so retries do not stretch the total wait: with 200 ms allowed and a transient
  // error after 150, the next poll gets about 50.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  auto remaining = [&]() -> int {
    if (timeout_ms < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  };
  // Set after an interrupted accept, to retry at once without another poll. It is cleared before
  // each accept, so other errors go back through poll.
  bool ready = false;  // the last poll said a connection is waiting
  for (;;) {
    if (closed_.load()) return absl::CancelledError("listener closed");
    if (!ready) {
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int wait = remaining();
      int n = poll(pfds, 2, wait);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("poll listener", errno);
      }
      // Checked before the timeout and the socket itself, so closing wins even when a connection
      // is waiting.
      if (pfds[1].revents != 0 || closed_.load()) return absl::CancelledError("listener closed");
      if (n == 0) return -1;
      if (pfds[0].revents & (POLLERR | POLLNVAL)) {
        return absl::InternalError(absl::StrCat("listener ", address_, " failed"));
      }
    }
    ready = false;
    // On Linux an accepted socket does not inherit these flags from the listening one, so they are
    // requested here.
    int conn = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) {
      if (kind_ == ListenerKind::kTcp) {
        int one = 1;
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      return conn;
    }
    int err = errno;
    if (err == EINTR) {
      ready = true;
      continue;
    }
    if (IsTransientAcceptError(err)) {
      if (timeout_ms >= 0 && remaining() == 0) return -1;
      continue;
    }
    if (IsResourceAcceptError(err)) {
      int wait = timeout_ms < 0 ? kResourceBackoffMs : std::min(remaining(), kResourceBackoffMs);
      // Polls just the eventfd: the listening socket is still readable and would end the pause
      // immediately. Close can cut the pause short, and the check at the top of the loop then sees
      // it. With 20 ms left, the pause is min(20, 50) = 20 ms.
      pollfd wake = {wake_fd_, POLLIN, 0};
      poll(&wake, 1, wait);
      if (timeout_ms >= 0 && remaining() == 0) return -1;
      continue;
    }
    return ErrnoStatus(absl::StrCat("accept ", address_), err);
  }
}

void Listener::Close() {
  {
    absl::MutexLock lock(&accept_lock_);
    // The first caller does the whole shutdown. A second one returns at once, possibly before the
    // descriptors are closed.
    if (closed_.exchange(true)) return;
  }
  // Wake every Accept blocked in poll, then wait for all of them to leave before the
  // descriptors go away (a closed number may be reused at once by another thread).
  uint64_t one = 1;
  // Nothing reads the eventfd, so it stays readable and one write wakes all the waiting threads,
  // including any that reach poll later.
  if (wake_fd_ >= 0) {
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
  }
  {
    absl::MutexLock lock(&accept_lock_);
    // Await gives up the lock while it waits, which lets LeaveAccept in to lower the count.
    accept_lock_.Await(absl::Condition(
        +[](int* n) { return *n == 0; }, &accepting_));
  }
  // Only the socket file's owner removes it; a successor that inherited the socket keeps it.
  if (kind_ == ListenerKind::kUnix && unlink_on_close_.load() && !address_.empty()) {
    // Done while the socket still listens, so a ListenUnix elsewhere finds the path in use until
    // the file is gone. With the order reversed, another process could replace the file in between
    // and this call would delete the new one.
    unlink(address_.c_str());
  }
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
}

namespace {

std::string InetName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) return "";
  // FormatInet reads anything that is not IPv6 as IPv4, so other families have to be turned away
  // first.
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return "";
  int port = 0;
  return FormatInet(ss, &port);
}

}  // namespace

std::string SockName(int fd) { return InetName(fd, false); }
std::string PeerName(int fd) { return InetName(fd, true); }

}  // namespace zintra::forker
