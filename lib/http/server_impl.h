// The implementation of MuxServer, shared by its parts: server.cc (start, dispatch to the
// handler pool, stopping), accept.cc (accepting, on the first I/O context) and classify.cc
// (telling what a new connection speaks and handing it on). Internal to lib/http.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/http/classifier.h"
#include "lib/http/conn.h"
#include "lib/http/handler_pool.h"
#include "lib/http/server.h"
#include "lib/logger/logger.h"

namespace zintra::http {

class MuxServer::Impl final : public internal::ConnHost {
 public:
  using Conn = internal::Conn;
  using Exchange = internal::Exchange;

  Impl(Handler handler, GrpcSink sink, ServerOptions options)
      : handler_(std::move(handler)),
        sink_(std::move(sink)),
        opts_(std::move(options)),
        log_(opts_.log != nullptr ? opts_.log : &logger::StderrLogger()),
        ctx_(zintrasync::Context::WithCancel(zintrasync::Context::Background())),
        slow_slots_(opts_),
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
  internal::SlowSlots& slow_slots() override { return slow_slots_; }

 private:
  class Classifying;

  static constexpr absl::Duration kHandlerIdleTimeout = absl::Minutes(1);
  // Handlers an I/O thread runs back to back before it sends the log lines they wrote.
  static constexpr int kIoBurst = 64;

  // An I/O thread: runs `ioc` until it stops (or, given `leave`, until that is set after a
  // burst), its log writes deferred per burst.
  static void RunIo(boost::asio::io_context& ioc, const std::atomic<bool>* leave = nullptr);
  // Runs the handler of `ex` and finishes it (a pool thread, or the I/O thread for run_inline).
  void RunHandler(Exchange& ex);

  // Accepting (accept.cc), on accept_strand_ only.
  // Takes the connections waiting (a burst of them, then the rest after other work).
  void AcceptSome();
  // Waits until the listener is readable again.
  void AwaitConnection();
  void PauseAccept(absl::Duration d);
  // Accepting is over: with `status` after a stop, or on its own (`failed`).
  void EndAccept(absl::Status status, bool failed);
  // A connection is waiting on the listener (it stays readable).
  bool ConnectionPending();
  void OnAccepted(int fd);
  void ClassifierDone(const Classifying* c);
  void Hand(internal::Socket socket, const std::string& remote_addr, ConnKind kind,
            std::string bytes, bool ack_pending);

  const Handler handler_;
  const GrpcSink sink_;
  const ServerOptions opts_;
  const logger::Logger* const log_;  // not owned
  const zintrasync::ContextPtr ctx_;
  std::atomic<bool> stopping_{false};
  internal::SlowSlots slow_slots_;

  // Destroyed after the threads below are joined: the pool's tasks and the I/O threads use
  // the context.
  // One I/O context per I/O thread, made by Start. A connection stays on the context it is
  // given (in turn): its handlers, the memory they allocate and free, and its strand stay on
  // one thread, which no other thread contends for.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<size_t> next_ioc_{0};  // the context of the next connection, modulo their count
  internal::HandlerPool pool_;

  // Accepting runs on the first I/O context, in turn with that context's connections (made by
  // Start, destroyed before the contexts). It waits for readiness on a descriptor of its own
  // for the listening socket, so that closing the listener elsewhere never leaves a stale
  // number registered in the event loop; the connections themselves are taken through the
  // listener (its flags, its error handling).
  forker::Listener* listener_ = nullptr;  // not owned
  std::optional<internal::Strand> accept_strand_;
  std::optional<boost::asio::posix::stream_descriptor> accept_wait_;
  std::optional<internal::Timer> accept_timer_;
  bool accept_ended_ = false;      // accept_strand_ only
  absl::Duration accept_backoff_;  // accept_strand_ only
  // Set when accepting failed for good on its own: Wait() then leaves the first context to a
  // thread of its own (see wait_runs_io).
  std::atomic<bool> caller_leave_{false};
  std::mutex stop_accepting_mu_;  // serialises Start and StopAccepting

  mutable absl::Mutex mu_;  // guards the state below
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> io_threads_ ABSL_GUARDED_BY(mu_);
  bool io_stopped_ ABSL_GUARDED_BY(mu_) = false;  // Shutdown has stopped the contexts
  // wait_runs_io: the first context waits for (false) or runs on (true) a Wait() caller.
  bool caller_took_io_ ABSL_GUARDED_BY(mu_) = false;
  bool caller_serving_ ABSL_GUARDED_BY(mu_) = false;
  bool accept_done_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status accept_status_ ABSL_GUARDED_BY(mu_);
  bool shutdown_started_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<absl::Status> shutdown_result_ ABSL_GUARDED_BY(mu_);
  std::map<const Conn*, std::shared_ptr<Conn>> conns_ ABSL_GUARDED_BY(mu_);
  std::map<const Classifying*, std::shared_ptr<Classifying>> classifiers_ ABSL_GUARDED_BY(mu_);
  size_t running_handlers_ ABSL_GUARDED_BY(mu_) = 0;  // and detached responses open
  // gRPC connections on their way to the sink (see Hand): waiting for a handler thread, and
  // in the sink; once StopAccepting stops waiting for the former, they are closed instead.
  size_t handoffs_queued_ ABSL_GUARDED_BY(mu_) = 0;
  size_t handoffs_running_ ABSL_GUARDED_BY(mu_) = 0;
  bool handoffs_open_ ABSL_GUARDED_BY(mu_) = true;
};

// A new connection until its first bytes tell what it speaks. Lives on its socket's strand.
class MuxServer::Impl::Classifying final : public std::enable_shared_from_this<Classifying> {
 public:
  Classifying(Impl& server, internal::Socket socket, std::string remote_addr);

  const internal::Strand& strand() const { return strand_; }
  void Start();
  // Any thread.
  void Abort();

 private:
  void Read();
  void OnRead(const boost::system::error_code& ec, size_t n);
  void OnTimeout();
  // The connection leaves classification: its slow slot goes back.
  void Done();
  void End();

  Impl& server_;
  internal::Socket socket_;
  const internal::Strand strand_;
  const std::string remote_addr_;
  internal::Timer timer_;
  uint64_t gen_ = 0;
  ConnClassifier classifier_;
  std::array<char, 4096> rbuf_;
  bool done_ = false;
  const absl::Time start_ = absl::Now();
  bool slow_slot_ = false;  // undecided past slow_request_after: holds a slow slot
};

}  // namespace zintra::http
