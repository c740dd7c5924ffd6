// Pieces shared by the connection types of MuxServer. Internal to lib/http.
#pragma once

#include <atomic>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/exchange.h"
#include "lib/http/server.h"
#include "lib/logger/logger.h"

namespace zintra::http::internal {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
// Every socket lives on a strand of its own; its timers and handlers run there.
using Socket = boost::asio::basic_stream_socket<boost::asio::generic::stream_protocol, Strand>;
using Timer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;

// A connection the server can stop. Both calls may come from any thread; the work is posted
// onto the connection's strand.
class Conn {
 public:
  virtual ~Conn() = default;
  // Finish what is in flight, take nothing new, close.
  virtual void GracefulStop() = 0;
  // Close now; requests in flight fail.
  virtual void Abort() = 0;
};

// The slots that slow requests may hold (ServerOptions::max_slow_share). Thread-safe.
class SlowSlots {
 public:
  explicit SlowSlots(const ServerOptions& opts);
  // False when every slot is taken.
  bool TryTake();
  void Give();
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> taken_{0};
};

// When a body read must end unless more arrives: `read_timeout` after `start`, and earlier once
// the body, `min_body_rate_grace` after `start`, came slower than `min_body_rate` on average.
absl::Time BodyDeadline(const ServerOptions& opts, absl::Time start, uint64_t received);

// What connections need from their server. Thread-safe.
class ConnHost {
 public:
  virtual ~ConnHost() = default;
  virtual const ServerOptions& options() const = 0;
  virtual const logger::Logger& log() const = 0;
  // The parent of every request context (cancelled when the server cuts connections).
  virtual const zintrasync::ContextPtr& ctx() const = 0;
  // Runs the handler for `ex` on a handler thread, then Finish()es it; false when too many
  // requests wait already (the caller answers 503).
  virtual bool Dispatch(std::shared_ptr<Exchange> ex) = 0;
  virtual void Track(std::shared_ptr<Conn> conn) = 0;
  virtual void Untrack(const Conn* conn) = 0;
  // True once Shutdown began: connections that start now start closing.
  virtual bool stopping() const = 0;
  virtual SlowSlots& slow_slots() = 0;
};

// Arms `timer` for `d`; `fn` runs on the strand unless the timer is re-armed or disarmed
// (by bumping `gen`) first.
template <typename Fn>
void ArmTimer(Timer& timer, uint64_t& gen, absl::Duration d, Fn fn) {
  uint64_t mine = ++gen;
  timer.expires_after(absl::ToChronoNanoseconds(d));
  timer.async_wait([&gen, mine, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
    if (!ec && gen == mine) fn();
  });
}
inline void Disarm(Timer& timer, uint64_t& gen) {
  ++gen;
  timer.cancel();
}

// A time-out that is cheap to move, for the limits an HTTP/1.1 connection re-arms on every
// request. Arm() records the deadline and the action, and starts a wait only when none is
// pending or the pending one ends after the new deadline; a wait that ends before the deadline
// waits again for the rest. So a keep-alive connection neither cancels nor restarts a wait per
// request, each of which costs a completion of its own. Disarm() drops the action and leaves
// the wait be; Cancel() ends the wait as well, which holds the owner (a class with
// shared_from_this()), so the owner cancels when it closes. Strand only.
template <typename Owner>
class LazyTimer {
 public:
  explicit LazyTimer(const Strand& strand) : timer_(strand) {}

  void Arm(Owner* owner, absl::Duration d, void (Owner::*action)()) {
    at_ = std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(d);
    action_ = action;
    if (!waiting_ || wait_until_ > at_) Wait(owner);
  }
  void Disarm() { action_ = nullptr; }
  void Cancel() {
    action_ = nullptr;
    if (waiting_) timer_.cancel();
  }

 private:
  void Wait(Owner* owner) {
    waiting_ = true;
    wait_until_ = at_;
    const uint64_t mine = ++gen_;  // a wait it replaces ends aborted and finds gen_ moved on
    timer_.expires_at(at_);
    timer_.async_wait(
        [this, self = owner->shared_from_this(), mine](const boost::system::error_code& ec) {
          if (mine != gen_) return;
          waiting_ = false;
          if (ec || action_ == nullptr) return;
          if (std::chrono::steady_clock::now() < at_) return Wait(self.get());
          void (Owner::*action)() = action_;
          action_ = nullptr;
          (self.get()->*action)();
        });
  }

  Timer timer_;
  std::chrono::steady_clock::time_point at_;          // the deadline
  std::chrono::steady_clock::time_point wait_until_;  // when the pending wait ends
  void (Owner::*action_)() = nullptr;
  bool waiting_ = false;
  uint64_t gen_ = 0;
};

// ASCII case-insensitive comparisons (Debian's Abseil has a string_view of its own).
bool IEquals(std::string_view a, std::string_view b);
bool IStartsWith(std::string_view s, std::string_view prefix);
// True when the comma-separated `list` holds `token` (case-insensitively).
bool HasToken(std::string_view list, std::string_view token);

// ServerOptions::screen for a request head; nullopt when there is no screen or no body.
std::optional<EarlyAnswer> Screen(const ServerOptions& opts, std::string_view method,
                                  std::string_view target, uint64_t content_length);

// Splits the target into path and query and decodes both into `req`.
void SetTarget(Request& req, std::string target);
// True for header names a handler may not set itself (framing and connection management).
bool IsHopByHopHeader(std::string_view name);
// True for header names and values that are safe to put on the wire (no CR, LF or NUL).
bool IsSafeHeader(std::string_view name, std::string_view value);
// "Date" header value for now.
std::string HttpDate();
// True when a response with this status carries no body.
inline bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace zintra::http::internal
