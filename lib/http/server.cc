#include "lib/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "lib/forker/listener.h"
#include "lib/http/classifier.h"
#include "lib/http/conn.h"
#include "lib/http/handler_pool.h"
#include "lib/http/http1_conn.h"
#include "lib/http/http2_conn.h"
#include "lib/logger/logger.h"

namespace zintra::http {
using internal::Conn;
using internal::Exchange;
using boost::system::error_code;

namespace {

constexpr absl::Duration kHandlerIdleTimeout = absl::Minutes(1);
constexpr absl::Duration kMinAcceptBackoff = absl::Milliseconds(5);
constexpr absl::Duration kMaxAcceptBackoff = absl::Seconds(1);

// "ip:port" / "[ip6]:port" of the peer; empty for a unix socket or on error.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip));
    return absl::StrCat(ip, ":", ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof(ip));
    return absl::StrCat("[", ip, "]:", ntohs(sin6->sin6_port));
  }
  return "";
}

int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

}  // namespace

absl::Status ServerClosedError() { return absl::CancelledError("http: server closed"); }

bool IsServerClosed(const absl::Status& s) { return s == ServerClosedError(); }

class MuxServer::Impl final : public internal::ConnHost {
 public:
  Impl(Handler handler, GrpcSink sink, ServerOptions options)
      : handler_(std::move(handler)),
        sink_(std::move(sink)),
        opts_(std::move(options)),
        log_(opts_.log != nullptr ? opts_.log : &logger::StderrLogger()),
        ctx_(zintrasync::Context::WithCancel(zintrasync::Context::Background())),
        pool_(static_cast<size_t>(std::max(opts_.max_handlers, 1)), opts_.max_queued_requests,
              kHandlerIdleTimeout) {}

  ~Impl() override {
    bool started;
    {
      absl::MutexLock lock(&mu_);
      started = started_;
    }
    if (started) Shutdown(absl::Now()).IgnoreError();
  }

  absl::Status Start(forker::Listener* listener);
  absl::Status Wait();
  void StopAccepting(absl::Time limit);
  absl::Status Shutdown(absl::Time deadline);
  size_t ConnectionCount() const {
    absl::MutexLock lock(&mu_);
    return conns_.size() + classifiers_.size();
  }

  // internal::ConnHost
  const ServerOptions& options() const override { return opts_; }
  const logger::Logger& log() const override { return *log_; }
  const zintrasync::ContextPtr& ctx() const override { return ctx_; }
  bool Dispatch(std::shared_ptr<Exchange> ex) override;
  void Track(std::shared_ptr<Conn> conn) override {
    absl::MutexLock lock(&mu_);
    const Conn* key = conn.get();
    conns_.emplace(key, std::move(conn));
  }
  void Untrack(const Conn* conn) override {
    std::shared_ptr<Conn> last;  // released outside the lock
    absl::MutexLock lock(&mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    last = std::move(it->second);
    conns_.erase(it);
  }
  bool stopping() const override { return stopping_.load(); }

 private:
  class Classifying;

  void AcceptLoop();
  void OnAccepted(int fd);
  // Waits on the wake descriptor for `d`; true when woken (stop).
  bool Pause(absl::Duration d);
  void ClassifierDone(const Classifying* c);
  void Hand(internal::Socket socket, const std::string& remote_addr, ConnKind kind,
            std::string bytes, bool ack_pending);

  const Handler handler_;
  const GrpcSink sink_;
  const ServerOptions opts_;
  const logger::Logger* const log_;  // not owned
  const zintrasync::ContextPtr ctx_;
  std::atomic<bool> stopping_{false};

  // Destroyed after the threads below are joined: the pool's tasks and the I/O threads use
  // the context.
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  internal::HandlerPool pool_;

  forker::Listener* listener_ = nullptr;  // not owned
  int wake_fd_ = -1;
  std::thread accept_thread_;
  std::mutex stop_accepting_mu_;  // serialises StopAccepting (it joins the accept thread)

  mutable absl::Mutex mu_;  // guards the state below
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool accept_done_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status accept_status_ ABSL_GUARDED_BY(mu_);
  bool shutdown_started_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<absl::Status> shutdown_result_ ABSL_GUARDED_BY(mu_);
  std::map<const Conn*, std::shared_ptr<Conn>> conns_ ABSL_GUARDED_BY(mu_);
  std::map<const Classifying*, std::shared_ptr<Classifying>> classifiers_ ABSL_GUARDED_BY(mu_);
  size_t running_handlers_ ABSL_GUARDED_BY(mu_) = 0;  // and detached responses open
};

// A new connection until its first bytes tell what it speaks. Lives on its socket's strand.
class MuxServer::Impl::Classifying final : public std::enable_shared_from_this<Classifying> {
 public:
  Classifying(Impl& server, internal::Socket socket, std::string remote_addr)
      : server_(server),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        remote_addr_(std::move(remote_addr)),
        timer_(strand_),
        classifier_(server.opts_.classify_max_bytes) {}

  const internal::Strand& strand() const { return strand_; }

  void Start() {
    internal::ArmTimer(timer_, gen_, server_.opts_.classify_timeout,
                       [self = shared_from_this()] { self->OnTimeout(); });
    Read();
  }

  // Any thread.
  void Abort() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->End(); });
  }

 private:
  void Read() {
    socket_.async_read_some(boost::asio::buffer(rbuf_),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(const error_code& ec, size_t n) {
    if (done_) return;
    if (ec) return End();
    ConnKind kind = classifier_.Feed(std::string_view(rbuf_.data(), n));
    if (kind != ConnKind::kUnknown) {
      done_ = true;
      internal::Disarm(timer_, gen_);
      bool ack_pending = classifier_.AckPending();
      server_.Hand(std::move(socket_), remote_addr_, kind, classifier_.TakeBytes(), ack_pending);
      server_.ClassifierDone(this);
      return;
    }
    if (classifier_.WantServerSettings()) {
      // Nine bytes into the empty send buffer of a new connection: never short, never blocks.
      const std::string_view frame = ConnClassifier::kServerSettings;
      ssize_t w = send(socket_.native_handle(), frame.data(), frame.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w != static_cast<ssize_t>(frame.size())) return End();
      classifier_.ServerSettingsSent();
    }
    Read();
  }

  void OnTimeout() {
    if (done_) return;
    if (!classifier_.IdleHttp2() || !server_.sink_) return End();
    // HTTP/2 clients that are not gRPC ask at once; an HTTP/2 client that waits is a gRPC
    // channel connected ahead of its first call.
    done_ = true;
    error_code ec;
    socket_.cancel(ec);  // the read in flight; its handler sees done_
    server_.Hand(std::move(socket_), remote_addr_, ConnKind::kGrpc, classifier_.TakeBytes(), false);
    server_.ClassifierDone(this);
  }

  void End() {
    if (done_) return;
    done_ = true;
    internal::Disarm(timer_, gen_);
    error_code ec;
    socket_.close(ec);
    server_.ClassifierDone(this);
  }

  Impl& server_;
  internal::Socket socket_;
  const internal::Strand strand_;
  const std::string remote_addr_;
  internal::Timer timer_;
  uint64_t gen_ = 0;
  ConnClassifier classifier_;
  std::array<char, 4096> rbuf_;
  bool done_ = false;
};

absl::Status MuxServer::Impl::Start(forker::Listener* listener) {
  {
    absl::MutexLock lock(&mu_);
    if (started_) return absl::FailedPreconditionError("http server already started");
    started_ = true;
  }
  listener_ = listener;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    absl::MutexLock lock(&mu_);
    accept_done_ = true;
    accept_status_ = absl::InternalError(absl::StrCat("eventfd: ", strerror(errno)));
    return accept_status_;
  }
  work_.emplace(ioc_.get_executor());
  for (int i = 0; i < std::max(opts_.io_threads, 1); ++i) {
    io_threads_.emplace_back([this] { ioc_.run(); });
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return absl::OkStatus();
}

absl::Status MuxServer::Impl::Wait() {
  absl::MutexLock lock(&mu_);
  if (!started_) return absl::FailedPreconditionError("http server not started");
  mu_.Await(absl::Condition(&accept_done_));
  return accept_status_;
}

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
  internal::Socket socket(boost::asio::make_strand(ioc_));
  error_code ec;
  socket.assign(boost::asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP),
                fd, ec);
  if (ec) {
    close(fd);
    log_->Warn("accept connection fail", {{"error", ec.message()}});
    return;
  }
  auto c = std::make_shared<Classifying>(*this, std::move(socket), PeerAddress(fd));
  {
    absl::MutexLock lock(&mu_);
    classifiers_.emplace(c.get(), c);
  }
  boost::asio::post(c->strand(), [c] { c->Start(); });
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
      sink_(fd, std::move(bytes));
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

bool MuxServer::Impl::Dispatch(std::shared_ptr<Exchange> ex) {
  {
    absl::MutexLock lock(&mu_);
    ++running_handlers_;
  }
  // A detached response counts as a running handler until it ends, so Shutdown waits for it.
  ex->SetDetachHooks(
      [this] {
        absl::MutexLock lock(&mu_);
        ++running_handlers_;
      },
      [this] {
        absl::MutexLock lock(&mu_);
        --running_handlers_;
      });
  bool queued = pool_.Submit([this, ex] {
    bool failed = false;
    try {
      handler_(ex->request(), *ex);
    } catch (const std::exception& e) {
      failed = true;
      log_->Error("http handler fail", {{"path", ex->request().path}, {"error", e.what()}});
    } catch (...) {
      failed = true;
      log_->Error("http handler fail", {{"path", ex->request().path}});
    }
    ex->Finish(failed);
    absl::MutexLock lock(&mu_);
    --running_handlers_;
  });
  if (!queued) {
    absl::MutexLock lock(&mu_);
    --running_handlers_;
  }
  return queued;
}

void MuxServer::Impl::StopAccepting(absl::Time limit) {
  std::lock_guard<std::mutex> serial(stop_accepting_mu_);
  if (accept_thread_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
    accept_thread_.join();
  }
  // Classifications in progress end on their own within classify_timeout; past `limit` the
  // rest are closed.
  std::vector<std::shared_ptr<Classifying>> left;
  {
    absl::MutexLock lock(&mu_);
    auto none = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return classifiers_.empty(); };
    if (mu_.AwaitWithDeadline(absl::Condition(&none), limit)) return;
    for (auto& [key, c] : classifiers_) left.push_back(c);
  }
  for (auto& c : left) c->Abort();
  left.clear();
  absl::MutexLock lock(&mu_);
  auto none = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return classifiers_.empty(); };
  mu_.Await(absl::Condition(&none));
}

absl::Status MuxServer::Impl::Shutdown(absl::Time deadline) {
  {
    absl::MutexLock lock(&mu_);
    if (shutdown_started_) {
      auto has_result = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return shutdown_result_.has_value();
      };
      mu_.Await(absl::Condition(&has_result));
      return *shutdown_result_;
    }
    shutdown_started_ = true;
    if (!started_) {
      shutdown_result_ = absl::OkStatus();
      return *shutdown_result_;
    }
  }
  StopAccepting(deadline);
  stopping_ = true;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    absl::MutexLock lock(&mu_);
    for (auto& [key, c] : conns_) conns.push_back(c);
  }
  for (auto& c : conns) c->GracefulStop();
  conns.clear();

  auto all_done = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return conns_.empty() && running_handlers_ == 0;
  };
  bool graceful;
  {
    absl::MutexLock lock(&mu_);
    graceful = mu_.AwaitWithDeadline(absl::Condition(&all_done), deadline);
    if (!graceful) {
      for (auto& [key, c] : conns_) conns.push_back(c);
    }
  }
  if (!graceful) {
    ctx_->Cancel();
    for (auto& c : conns) c->Abort();
    conns.clear();
    // Handlers see their context cancelled and their writes fail; they are waited for.
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(&all_done));
  }
  pool_.Stop();
  work_.reset();
  ioc_.stop();
  for (std::thread& t : io_threads_) t.join();
  io_threads_.clear();
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
  absl::MutexLock lock(&mu_);
  shutdown_result_ = graceful ? absl::OkStatus()
                              : absl::DeadlineExceededError("context deadline exceeded");
  return *shutdown_result_;
}

MuxServer::MuxServer(Handler handler, GrpcSink grpc_sink, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(grpc_sink), std::move(options))) {}

MuxServer::~MuxServer() = default;

absl::Status MuxServer::Start(forker::Listener* listener) { return impl_->Start(listener); }
absl::Status MuxServer::Wait() { return impl_->Wait(); }
void MuxServer::StopAccepting() { impl_->StopAccepting(absl::InfiniteFuture()); }
absl::Status MuxServer::Shutdown(absl::Time deadline) { return impl_->Shutdown(deadline); }
size_t MuxServer::ConnectionCount() const { return impl_->ConnectionCount(); }

}  // namespace zintra::http
