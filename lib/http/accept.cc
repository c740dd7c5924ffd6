// Accepting: takes connections off the listener (shared with a hot-restart successor) on the
// first I/O context and starts classifying them. It waits for readiness in that context's
// event loop; each wake-up takes what is waiting. A wait on a listener that is still readable
// ends at once, so a connection left waiting (accepting short of descriptors) is tried again
// after a pause instead, rather than spun on.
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
// Connections taken in one turn; the rest are taken after the events already waiting on the
// context, so that a burst of connects does not hold up the connections served there.
constexpr int kAcceptBurst = 32;

int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

}  // namespace

bool MuxServer::Impl::ConnectionPending() {
  pollfd pfd = {accept_wait_->native_handle(), POLLIN, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

void MuxServer::Impl::AcceptSome() {
  if (accept_ended_) return;
  for (int i = 0; i < kAcceptBurst; ++i) {
    absl::StatusOr<int> fd = listener_->AcceptTimeout(0);
    if (!fd.ok()) {
      if (listener_->closed()) return EndAccept(fd.status(), true);
      log_->Warn("accept connection fail", {{"error", fd.status()}});
      PauseAccept(accept_backoff_);
      accept_backoff_ = std::min(accept_backoff_ * 2, kMaxAcceptBackoff);
      return;
    }
    accept_backoff_ = kMinAcceptBackoff;
    if (*fd < 0) {
      // Nothing waiting, another process sharing the socket took the connection, or
      // accepting is short of resources: a connection still waiting is tried again after a
      // pause (waiting for it would end at once, again and again).
      if (ConnectionPending()) return PauseAccept(kMinAcceptBackoff);
      return AwaitConnection();
    }
    OnAccepted(*fd);
  }
  boost::asio::post(*accept_strand_, [this] { AcceptSome(); });
}

void MuxServer::Impl::AwaitConnection() {
  accept_wait_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                           [this](const error_code& ec) {
                             if (accept_ended_) return;
                             if (ec) {
                               log_->Warn("accept connection fail", {{"error", ec.message()}});
                               return PauseAccept(kMaxAcceptBackoff);
                             }
                             AcceptSome();
                           });
}

void MuxServer::Impl::PauseAccept(absl::Duration d) {
  accept_timer_->expires_after(absl::ToChronoNanoseconds(d));
  accept_timer_->async_wait([this](const error_code&) {
    if (!accept_ended_) AcceptSome();
  });
}

void MuxServer::Impl::EndAccept(absl::Status status, bool failed) {
  if (accept_ended_) return;
  accept_ended_ = true;
  accept_timer_->cancel();
  // Released rather than closed through Asio, which might change the flags of the socket the
  // listener shares.
  const int fd = accept_wait_->release();
  if (fd >= 0) close(fd);
  if (failed) caller_leave_ = true;
  absl::MutexLock lock(&mu_);
  accept_done_ = true;
  accept_status_ = std::move(status);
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
