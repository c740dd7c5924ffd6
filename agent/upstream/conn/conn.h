// The connection contract: ConnProvider hands out uses (ConnUse) of the current upstream
// connection, a ServerConn. Every component that calls upstream depends on this target only;
// AgentUpstream (agent/upstream) implements ConnProvider, and tests fake it.
//
// ServerConn: one upstream gRPC connection with its use count, failure count and the two
// one-shot events of its life (disabled, closed).
//
// Contract for holders of a connection obtained from GetConn():
//   - call UserDone() exactly once when they stop using it;
//   - pass every failed call's status to FailAdd(); normal errors (FAILED_PRECONDITION,
//     RESOURCE_EXHAUSTED) and OK are ignored, others count, and the upstream.max_fail-th
//     disables the connection;
//   - long-lived holders wait on NotifyDisabled() together with their own timer and
//     cancellation, and move to a new connection once it fires;
//   - never close the connection themselves.
//
// Closing: Close() is the graceful form (disable, then wait for the last holder's UserDone,
// for ForceClose or for the time-out); ForceClose() disables, marks closed and cancels every
// call still running on the channel, and every call started on it afterwards. The TCP link
// itself goes when the last reference to the channel is dropped.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/support/client_interceptor.h"
#include "grpcpp/support/status.h"
#include "lib/zintrasync/event.h"
#include "lib/zintrasync/signal.h"

struct grpc_call;

namespace zintra::upstream {

class CallTracker;
class ServerConn;

// One use of the current connection: the ServerConn to release and its channel.
struct ConnUse {
  std::shared_ptr<ServerConn> server_conn;
  std::shared_ptr<grpc::Channel> conn;
};

class ConnProvider {
 public:
  virtual ~ConnProvider() = default;
  // One use of the current connection, or an error meaning that no connection is usable now
  // ("no avaliable connection", "current connection is disabled", "conn is disabled"; all
  // UNAVAILABLE).
  virtual absl::StatusOr<ConnUse> GetConn() = 0;
};

class ServerConn {
 public:
  // `calls`, when given, must be the tracker whose interceptor (NewCallTrackerInterceptor)
  // the channel was built with; ForceClose() then cancels the calls in flight. Without it,
  // ForceClose() only marks the connection.
  ServerConn(std::string address, std::shared_ptr<grpc::Channel> conn, int64_t max_fail,
             std::shared_ptr<CallTracker> calls = nullptr);
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;
  ~ServerConn();

  const std::string& Address() const { return address_; }
  const std::shared_ptr<grpc::Channel>& conn() const { return conn_; }

  void UserDone();
  void FailAdd(const grpc::Status& err);
  void FailAdd(const absl::Status& err);

  bool Disabled() const { return disabled_.HasFired(); }
  bool Closed() const { return closed_.HasFired(); }
  const zintrasync::Signal& NotifyDisabled() const { return disabled_.Done(); }
  const zintrasync::Signal& NotifyClosed() const { return closed_.Done(); }

  int64_t user_count() const { return user_count_.load(); }
  int64_t fail_count() const { return fail_count_.load(); }

  // Used by AgentUpstream only.
  void AddUser() { user_count_.fetch_add(1); }
  void Disable() { disabled_.Fire(); }
  // Graceful close: returns once the connection is closed, which is when its last holder
  // released it, when ForceClose() ran elsewhere, or after `close_timeout`.
  void Close(absl::Duration close_timeout);
  void ForceClose();

 private:
  // First, so that with std::make_shared it shares a cache line with the reference counts:
  // GetConn touches both.
  std::atomic<int64_t> user_count_{0};
  const std::string address_;
  const std::shared_ptr<grpc::Channel> conn_;
  const int64_t max_fail_;
  const std::shared_ptr<CallTracker> calls_;
  std::atomic<int64_t> fail_count_{0};
  zintrasync::Event disabled_;
  zintrasync::Event closed_;
  // Set by the UserDone that leaves no holder once the connection is disabled; wakes Close().
  zintrasync::Signal no_users_;
};

// The calls in flight on one channel, so that ForceClose() can cut them. Thread-safe.
class CallTracker {
 public:
  CallTracker() = default;
  CallTracker(const CallTracker&) = delete;
  CallTracker& operator=(const CallTracker&) = delete;

  // Cancels every call registered now and every call that starts later.
  void CancelAll() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  friend class TrackingInterceptor;
  // Holds a reference on `call` until Remove(); cancels it at once after CancelAll(). Every
  // interceptor holds the tracker, so nothing is registered when the tracker goes.
  void Add(grpc_call* call) ABSL_LOCKS_EXCLUDED(mu_);
  void Remove(grpc_call* call) ABSL_LOCKS_EXCLUDED(mu_);

  absl::Mutex mu_;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  absl::flat_hash_set<grpc_call*> calls_ ABSL_GUARDED_BY(mu_);
};

// The client interceptor that registers each call of a channel with `tracker`. Pass it to
// grpc::experimental::CreateCustomChannelWithInterceptors.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallTrackerInterceptor(
    std::shared_ptr<CallTracker> tracker);

}  // namespace zintra::upstream
