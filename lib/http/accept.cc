// The accept loop: takes connections off the listener (shared with a hot-restart successor)
// and starts classifying them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "lib/forker/listener.h"
#include "lib/http/server_impl.h"

namespace zintra::http {
using boost::system::error_code;

namespace {

constexpr absl::Duration kMinAcceptBackoff = absl::Milliseconds(5);
constexpr absl::Duration kMaxAcceptBackoff = absl::Seconds(1);

int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

}  // namespace

bool MuxServer::Impl::Pause(absl::Duration d) {
  pollfd wake = {wake_fd_, POLLIN, 0};
  return poll(&wake, 1, static_cast<int>(absl::ToInt64Milliseconds(d))) > 0;
}

void MuxServer::Impl::AcceptLoop() {
  absl::Status status = ServerClosedError();
  absl::Duration backoff = kMinAcceptBackoff;
  for (;;) {
    pollfd pfds[2] = {{listener_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(pfds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = absl::InternalError(absl::StrCat("poll listener: ", strerror(errno)));
      break;
    }
    if (pfds[1].revents != 0) break;
    absl::StatusOr<int> fd = listener_->AcceptTimeout(0);
    if (!fd.ok()) {
      if (listener_->closed()) {
        status = fd.status();
        break;
      }
      log_->Warn("accept connection fail", {{"error", fd.status()}});
      if (Pause(backoff)) break;
      backoff = std::min(backoff * 2, kMaxAcceptBackoff);
      continue;
    }
    backoff = kMinAcceptBackoff;
    if (*fd < 0) {
      // Another process sharing the socket took the connection, or accepting is short of
      // resources: do not spin on a listener that stays readable.
      if (Pause(kMinAcceptBackoff)) break;
      continue;
    }
    OnAccepted(*fd);
  }
  absl::MutexLock lock(&mu_);
  accept_done_ = true;
  accept_status_ = status;
}

void MuxServer::Impl::OnAccepted(int fd) {
  {
    absl::MutexLock lock(&mu_);
    if (conns_.size() + classifiers_.size() >= opts_.max_connections) {
      close(fd);
      log_->Warn("too many connections, close new one", {{"count", conns_.size()}});
      return;
    }
  }
  int family = SocketFamily(fd);
  boost::asio::io_context& ioc = *iocs_[next_ioc_.fetch_add(1) % iocs_.size()];
  internal::Socket socket(boost::asio::make_strand(ioc));
  error_code ec;
  socket.assign(boost::asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP),
                fd, ec);
  if (ec) {
    close(fd);
    log_->Warn("accept connection fail", {{"error", ec.message()}});
    return;
  }
  auto c = std::make_shared<Classifying>(*this, std::move(socket), forker::PeerName(fd));
  {
    absl::MutexLock lock(&mu_);
    classifiers_.emplace(c.get(), c);
  }
  boost::asio::post(c->strand(), [c] { c->Start(); });
}

}  // namespace zintra::http
