// MuxServer: starting, dispatching requests to the handler pool, and stopping. The accept
// loop is in accept.cc, the classification of new connections in classify.cc.
#include "lib/http/server.h"

#include <sched.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "lib/forker/listener.h"
#include "lib/http/server_impl.h"
#include "lib/logger/deferred.h"

namespace zintra::http {
using boost::system::error_code;

absl::Status ServerClosedError() { return absl::CancelledError("http: server closed"); }

// Status equality covers the message as well as the code, so a CancelledError with another text
// does not count as a server closed on purpose.
bool IsServerClosed(const absl::Status& s) { return s == ServerClosedError(); }

int IoThreadsFromAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

absl::Status MuxServer::Impl::Start(forker::Listener* listener) {
  // Whole, before a StopAccepting on another thread looks at what it sets up.
  std::lock_guard<std::mutex> serial(stop_accepting_mu_);
  {
    absl::MutexLock lock(&mu_);
    if (started_) return absl::FailedPreconditionError("http server already started");
    started_ = true;
  }
  listener_ = listener;
  auto fail = [this](absl::Status s) {
    absl::MutexLock lock(&mu_);
    accept_done_ = true;
    accept_status_ = s;
    return s;
  };
  absl::StatusOr<int> accept_fd = listener->Dup();
  if (!accept_fd.ok()) return fail(accept_fd.status());
  const int io_threads = opts_.io_threads > 0 ? opts_.io_threads : IoThreadsFromAffinity();
  for (int i = 0; i < io_threads; ++i) {
    // One thread runs each context: the hint lets it skip waking other threads.
    iocs_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.emplace_back(iocs_.back()->get_executor());
    // Its event loop's descriptors are made now rather than with its first connection, so
    // that the server's descriptor count does not grow after start-up.
    boost::asio::steady_timer(*iocs_.back()).cancel();
  }
  accept_strand_.emplace(boost::asio::make_strand(*iocs_.front()));
  accept_timer_.emplace(*accept_strand_);
  accept_wait_.emplace(*accept_strand_);
  accept_backoff_ = absl::Milliseconds(5);
  error_code ec;
  accept_wait_->assign(*accept_fd, ec);
  if (ec) {
    close(*accept_fd);
    return fail(absl::InternalError(absl::StrCat("watch listener: ", ec.message())));
  }
  // Connections already waiting (a hot-restart successor's first) are taken at once.
  boost::asio::post(*accept_strand_, [this] { AcceptSome(); });
  absl::MutexLock lock(&mu_);
  for (size_t i = opts_.wait_runs_io ? 1 : 0; i < iocs_.size(); ++i) {
    io_threads_.emplace_back([&ioc = *iocs_[i]] { RunIo(ioc); });
  }
  return absl::OkStatus();
}

absl::Status MuxServer::Impl::Wait() {
  bool serve = false;
  {
    absl::MutexLock lock(&mu_);
    if (!started_) return absl::FailedPreconditionError("http server not started");
    serve = opts_.wait_runs_io && !iocs_.empty() && !caller_took_io_ && !io_stopped_;
    if (serve) {
      caller_took_io_ = true;
      caller_serving_ = true;
    }
  }
  if (serve) {
    RunIo(*iocs_.front(), &caller_leave_);
    absl::MutexLock lock(&mu_);
    // Accepting failed on its own: the connections of the first context stay served until
    // Shutdown, by a thread of their own now.
    if (!io_stopped_) io_threads_.emplace_back([&ioc = *iocs_.front()] { RunIo(ioc); });
    caller_serving_ = false;
  }
  absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(&accept_done_));
  return accept_status_;
}

void MuxServer::Impl::RunIo(boost::asio::io_context& ioc, const std::atomic<bool>* leave) {
  for (;;) {
    // The log lines of one burst (what is ready to run now, up to kIoBurst handlers) go out
    // together once it is over: one write for many requests under load, at once when idle.
    logger::DeferWrites burst;
    if (ioc.run_one() == 0) return;
    for (int i = 1; i < kIoBurst && ioc.poll_one() > 0; ++i) {
    }
    if (leave != nullptr && leave->load()) return;
  }
}

bool MuxServer::Impl::Dispatch(std::shared_ptr<Exchange> ex) {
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
  // A handler on the I/O thread is not counted: it runs on its connection's strand, so that
  // connection, which Shutdown waits for, cannot close before the handler has returned.
  if (opts_.run_inline && opts_.run_inline(ex->request())) {
    RunHandler(*ex);
    return true;
  }
  {
    absl::MutexLock lock(&mu_);
    ++running_handlers_;
  }
  bool queued = pool_.Submit([this, ex] {
    RunHandler(*ex);
    absl::MutexLock lock(&mu_);
    --running_handlers_;
  });
  if (!queued) {
    absl::MutexLock lock(&mu_);
    --running_handlers_;
  }
  return queued;
}

void MuxServer::Impl::RunHandler(Exchange& ex) {
  bool failed = false;
  try {
    handler_(ex.request(), ex);
  } catch (const std::exception& e) {
    failed = true;
    log_->Error("http handler fail", {{"path", ex.request().path}, {"error", e.what()}});
  } catch (...) {
    failed = true;
    log_->Error("http handler fail", {{"path", ex.request().path}});
  }
  ex.Finish(failed);
}

void MuxServer::Impl::StopAccepting(absl::Time limit) {
  std::lock_guard<std::mutex> serial(stop_accepting_mu_);
  bool accepting;
  {
    absl::MutexLock lock(&mu_);
    if (!started_) return;
    accepting = !accept_done_;
  }
  if (accepting) {
    // On the first context, in turn with what runs there (with wait_runs_io, once Wait() has
    // been called).
    boost::asio::post(*accept_strand_, [this] { EndAccept(ServerClosedError(), false); });
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(&accept_done_));
  }
  // Classifications in progress end on their own within classify_timeout, and gRPC
  // connections on their way reach the sink; past `limit` the rest are closed.
  auto none = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return classifiers_.empty() && handoffs_queued_ == 0 && handoffs_running_ == 0;
  };
  std::vector<std::shared_ptr<Classifying>> left;
  {
    absl::MutexLock lock(&mu_);
    if (mu_.AwaitWithDeadline(absl::Condition(&none), limit)) return;
    handoffs_open_ = false;
    for (auto& [key, c] : classifiers_) left.push_back(c);
  }
  for (auto& c : left) c->Abort();
  left.clear();
  absl::MutexLock lock(&mu_);
  auto done = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return classifiers_.empty() && handoffs_running_ == 0;
  };
  mu_.Await(absl::Condition(&done));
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
    // Connections are cut before the handlers' contexts are cancelled, so that a handler woken
    // by the cancellation finds its connection gone and its writes fail.
    for (auto& c : conns) c->Abort();
    conns.clear();
    ctx_->Cancel();
    // Handlers see their context cancelled and their writes fail; they are waited for.
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(&all_done));
  }
  pool_.Stop();
  work_.clear();
  {
    absl::MutexLock lock(&mu_);
    io_stopped_ = true;
  }
  for (auto& ioc : iocs_) ioc->stop();
  std::vector<std::thread> threads;
  {
    // A Wait() caller running the first context leaves it now.
    absl::MutexLock lock(&mu_);
    auto left = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !caller_serving_; };
    mu_.Await(absl::Condition(&left));
    threads.swap(io_threads_);
  }
  for (std::thread& t : threads) t.join();
  absl::MutexLock lock(&mu_);
  shutdown_result_ =
      graceful ? absl::OkStatus() : absl::DeadlineExceededError("context deadline exceeded");
  return *shutdown_result_;
}

MuxServer::MuxServer(Handler handler, GrpcSink grpc_sink, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(grpc_sink), std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header merely
// declares that class.
MuxServer::~MuxServer() = default;

absl::Status MuxServer::Start(forker::Listener* listener) { return impl_->Start(listener); }
absl::Status MuxServer::Wait() { return impl_->Wait(); }
// Without a limit no classification is aborted; each one runs until it is decided or its own
// timeout fires.
void MuxServer::StopAccepting() { impl_->StopAccepting(absl::InfiniteFuture()); }
absl::Status MuxServer::Shutdown(absl::Time deadline) { return impl_->Shutdown(deadline); }
size_t MuxServer::ConnectionCount() const { return impl_->ConnectionCount(); }

}  // namespace zintra::http
