// Classification of new connections: the first bytes tell what a connection speaks, and it is
// handed to the gRPC sink or to a connection of its protocol.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <optional>
#include <utility>

#include "lib/http/http1_conn.h"
#include "lib/http/http2_conn.h"
#include "lib/http/server_impl.h"

namespace zintra::http {
using boost::system::error_code;

MuxServer::Impl::Classifying::Classifying(Impl& server, internal::Socket socket,
                                          std::string remote_addr)
    : server_(server),
      socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      remote_addr_(std::move(remote_addr)),
      timer_(strand_),
      classifier_(server.opts_.classify_max_bytes) {}

void MuxServer::Impl::Classifying::Start() {
  const ServerOptions& opts = server_.opts_;
  internal::ArmTimer(timer_, gen_, std::min(opts.classify_timeout, opts.slow_request_after),
                     [self = shared_from_this()] { self->OnTimeout(); });
  Read();
}

void MuxServer::Impl::Classifying::Abort() {
  boost::asio::post(strand_, [self = shared_from_this()] { self->End(); });
}

void MuxServer::Impl::Classifying::Read() {
  socket_.async_read_some(
      boost::asio::buffer(rbuf_),
      [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void MuxServer::Impl::Classifying::OnRead(const error_code& ec, size_t n) {
  if (done_) return;
  if (ec) return End();
  ConnKind kind = classifier_.Feed(std::string_view(rbuf_.data(), n));
  if (kind != ConnKind::kUnknown) {
    Done();
    bool ack_pending = classifier_.AckPending();
    server_.Hand(std::move(socket_), remote_addr_, kind, classifier_.TakeBytes(), ack_pending);
    server_.ClassifierDone(this);
    return;
  }
  if (classifier_.WantServerSettings()) {
    // Nine bytes into the empty send buffer of a new connection: never short, never blocks.
    const std::string_view frame = ConnClassifier::kServerSettings;
    ssize_t w =
        send(socket_.native_handle(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w != static_cast<ssize_t>(frame.size())) return End();
    classifier_.ServerSettingsSent();
  }
  Read();
}

void MuxServer::Impl::Classifying::OnTimeout() {
  if (done_) return;
  const ServerOptions& opts = server_.opts_;
  absl::Duration left = start_ + opts.classify_timeout - absl::Now();
  // Past slow_request_after an undecided connection is slow and needs a slow slot; without
  // one it ends now (as at classify_timeout) so that slow clients cannot fill every slot.
  if (left > absl::ZeroDuration() && (slow_slot_ || server_.slow_slots_.TryTake())) {
    slow_slot_ = true;
    internal::ArmTimer(timer_, gen_, left, [self = shared_from_this()] { self->OnTimeout(); });
    return;
  }
  if (!classifier_.IdleHttp2() || !server_.sink_) return End();
  // HTTP/2 clients that are not gRPC ask at once; an HTTP/2 client that waits is a gRPC
  // channel connected ahead of its first call.
  Done();
  error_code ec;
  socket_.cancel(ec);  // the read in flight; its handler sees done_
  server_.Hand(std::move(socket_), remote_addr_, ConnKind::kGrpc, classifier_.TakeBytes(), false);
  server_.ClassifierDone(this);
}

void MuxServer::Impl::Classifying::Done() {
  done_ = true;
  internal::Disarm(timer_, gen_);
  if (slow_slot_) {
    slow_slot_ = false;
    server_.slow_slots_.Give();
  }
}

void MuxServer::Impl::Classifying::End() {
  if (done_) return;
  Done();
  error_code ec;
  socket_.close(ec);
  server_.ClassifierDone(this);
}

void MuxServer::Impl::ClassifierDone(const Classifying* c) {
  std::shared_ptr<Classifying> last;  // released outside the lock
  absl::MutexLock lock(&mu_);
  auto it = classifiers_.find(c);
  if (it == classifiers_.end()) return;
  last = std::move(it->second);
  classifiers_.erase(it);
}

void MuxServer::Impl::Hand(internal::Socket socket, const std::string& remote_addr, ConnKind kind,
                           std::string bytes, bool ack_pending) {
  switch (kind) {
    case ConnKind::kGrpc: {
      error_code ec;
      if (!sink_) {
        socket.close(ec);
        return;
      }
      int fd = socket.release(ec);
      if (ec) {
        socket.close(ec);
        return;
      }
      // gRPC can be slow to take a connection in when many arrive at once (a thousand idle
      // channels at the slow-client share: a tenth of a second each, waiting on one another).
      // One at a time is handed over here; while one is, the others go on a handler thread,
      // where they hold up no socket.
      bool here = false;
      {
        absl::MutexLock lock(&mu_);
        here = handoffs_running_ == 0 && handoffs_queued_ == 0;
        if (here) {
          ++handoffs_running_;
        } else {
          ++handoffs_queued_;
        }
      }
      if (here) {
        sink_(fd, std::move(bytes));
        absl::MutexLock lock(&mu_);
        --handoffs_running_;
        return;
      }
      auto handoff = [this, fd, bytes = std::move(bytes)]() mutable {
        {
          absl::MutexLock lock(&mu_);
          --handoffs_queued_;
          if (!handoffs_open_) {
            close(fd);  // StopAccepting gave up waiting: the sink may be gone
            return;
          }
          ++handoffs_running_;
        }
        sink_(fd, std::move(bytes));
        absl::MutexLock lock(&mu_);
        --handoffs_running_;
      };
      if (!pool_.Submit(std::move(handoff))) {
        close(fd);
        absl::MutexLock lock(&mu_);
        --handoffs_queued_;
      }
      return;
    }
    case ConnKind::kHttp2: {
      auto c = std::make_shared<internal::Http2Conn>(*this, std::move(socket), remote_addr,
                                                     std::move(bytes), std::nullopt, ack_pending);
      Track(c);
      c->Start();
      return;
    }
    default: {
      auto c = std::make_shared<internal::Http1Conn>(*this, std::move(socket), remote_addr,
                                                     std::move(bytes));
      Track(c);
      c->Start();
      return;
    }
  }
}

}  // namespace zintra::http
