// ServerConn: one upstream gRPC connection with its use count, failure count and the two
// one-shot events of its life (disabled, closed). ConnProvider: the connection contract that
// every component calling upstream depends on (AgentUpstream implements it; tests may fake it).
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
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcpp/channel.h"
#include "grpcpp/support/status.h"
#include "lib/zintrasync/event.h"

namespace zintra::upstream {

class ServerConn {
 public:
  ServerConn(std::string address, std::shared_ptr<grpc::Channel> conn, int64_t max_fail);
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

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
  void MarkClosed();

 private:
  const std::string address_;
  std::shared_ptr<grpc::Channel> conn_;
  const int64_t max_fail_;
  std::atomic<int64_t> user_count_{0};
  std::atomic<int64_t> fail_count_{0};
  zintrasync::Event disabled_;
  zintrasync::Event closed_;
};

// One use of the current connection: the ServerConn to release and its channel.
struct ConnUse {
  std::shared_ptr<ServerConn> server_conn;
  std::shared_ptr<grpc::Channel> conn;
};

class ConnProvider {
 public:
  virtual ~ConnProvider() = default;
  // One use of the current connection, or an error meaning that no connection is usable now
  // ("no avaliable connection", "current connection is disabled", "conn is disabled").
  virtual absl::StatusOr<ConnUse> GetConn() = 0;
};

}  // namespace zintra::upstream
