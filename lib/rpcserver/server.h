// Server: a grpc::Server built the one way every endpoint of the agent needs it: no listening
// port of its own, connections handed in by the process's accept loop (or by a connection
// classifier) through an external connection acceptor, keepalive enforcement and parameters,
// message-size limits, bounds against abusive peers (clear-text connections are relayed
// through a ConnGuard), the middleware of interceptors.h, and optionally server reflection.
//
// Lifetime and shutdown order:
//   1. Create() builds and starts the server;
//   2. HandleConnection() hands in accepted connections, from any thread;
//   3. the owner stops everything that calls HandleConnection (StopAccepting() for Serve(),
//      the classifier's own stop otherwise);
//   4. Shutdown(deadline) refuses further connections (they are closed at once, never leaked:
//      the runtime would neither serve nor close them), drains (below), lets calls in flight
//      finish until the deadline and then cancels the rest; relayed connections then get a
//      moment to deliver gRPC's last frames (GOAWAY) and are closed.
//
// Draining: the runtime's shutdown cancels every call that reaches the server after it began,
// and a busy client keeps sending calls on its connection until the shutdown's GOAWAY reaches
// it, so some of them would fail. With `max_connection_age` set, every connection is told to
// go away (GOAWAY; calls in flight finish, new ones go to a new connection) about that long
// after it was opened. Shutdown() first waits until no unary call is in flight and none has
// arrived for a short quiet time, at most until every connection has been told to go away
// (1.1 x the age, the runtime's jitter) and never past its deadline. During a hot restart the
// clients thereby move to the successor, which accepts on the same socket, before the cut.
// The registered services are not owned; they must outlive the Server (destroy the Server
// first). A callback service's destructor may wait for its streams, which Shutdown() ends.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "lib/forker/listener.h"
#include "lib/rpcserver/direct.h"
#include "lib/rpcserver/guard.h"
#include "lib/rpcserver/interceptors.h"

namespace zintra::rpcserver {

// Bytes per MB of the configuration's message sizes.
inline constexpr int64_t kMB = 1048576;

struct ServerOptions {
  // Keepalive, in seconds; 0 keeps the runtime's default for that setting.
  int64_t keepalive_mintime = 0;   // clients may ping at most this often, also without calls
  int64_t keepalive_interval = 0;  // ping a connection idle this long
  int64_t keepalive_timeout = 0;   // close it when the ping is not acknowledged in time
  // Largest received / sent message in MB (1,048,576 bytes); 0 keeps the runtime's default.
  int64_t max_recv_size = 0;
  int64_t max_send_size = 0;
  // Bounds against abusive peers; 0 keeps the runtime's default (no memory quota; 2 ping
  // strikes; unlimited streams; 8 KiB metadata, softly).
  // Memory the runtime accounts to this server's connections and calls (read buffers, call
  // arenas), shared by all of them: under pressure it reads in smaller pieces and reclaims,
  // ending idle connections first. Measured with this gRPC version: it does not bound what a
  // rapid-reset flood costs (the guard below does).
  int64_t memory_quota = 64 * kMB;
  // Streams open at once on one connection (SETTINGS_MAX_CONCURRENT_STREAMS); the client must
  // wait for more. A stream the client resets at once no longer counts, and the runtime holds
  // to it only once the client acknowledged it, so this bounds well-behaved clients only; the
  // guard (below) also passes on no more streams of a clear-text client with more than this
  // unanswered in what it has been sent.
  int max_concurrent_streams = 100;
  // Pings received more often than keepalive_mintime allows (while no call is open) before
  // the connection is closed with GOAWAY (ENHANCE_YOUR_CALM, "too_many_pings").
  int max_ping_strikes = 2;
  // Size of the header list of one request, in bytes; larger requests are refused.
  int max_metadata_size = 16 * 1024;
  // Clear-text connections only (no `creds`; TLS hides the frames): relay them through a
  // ConnGuard (guard.h) that disconnects clients which reset streams, or send SETTINGS or
  // PING frames, faster than `guard` allows. Measured against the built agent, four
  // connections flooding HEADERS + RST_STREAM: without it 2 GB resident and growing after
  // the flood, other clients' calls failing, SIGTERM taking 10 s; with it about 40 MB and
  // every other call answered.
  // The guard also refuses a message over the receive limit (or over guard.max_message, where
  // that is lower) from its length prefix: the runtime weighs a message only once it has taken
  // all of it.
  bool guard_connections = true;
  GuardLimits guard;
  // Serve grpc.reflection.v1alpha.ServerReflection for the registered services (on the
  // callback API, reflection_service.h: a server whose services are all callback ones then
  // has no synchronous-server thread).
  bool reflection = false;
  // Tell connections to go away after about this long (see Draining); infinite: never.
  absl::Duration max_connection_age = absl::InfiniteDuration();
  // Further integer channel arguments (GRPC_ARG_*), applied last; for tuning one server's
  // connections without changing the others'.
  std::vector<std::pair<std::string, int>> channel_args;
  // Transport security of handed-in connections; null means none.
  std::shared_ptr<grpc::ServerCredentials> creds;
  LoggerGetter access_log;  // per-call lines
  LoggerGetter event_log;   // recovery lines
};

class Server {
 public:
  // Builds and starts the server with `services` (not owned, see above).
  static absl::StatusOr<std::unique_ptr<Server>> Create(
      const ServerOptions& options, const std::vector<grpc::Service*>& services);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Shutdown(now) if Shutdown() was not called.
  ~Server();

  // Hands an accepted connection to gRPC; `read` holds the bytes already read from it, which
  // gRPC consumes first. Takes ownership of `fd` in every case: once Shutdown() has begun the
  // connection is closed instead.
  void HandleConnection(int fd, std::string_view read);

  // Accept loop for a listener that carries gRPC only: hands every accepted connection in
  // until StopAccepting() or the listener is closed. Returns OK when stopped, the accept error
  // otherwise. Blocks; one Serve() at a time per Server.
  absl::Status Serve(forker::Listener& listener);
  // Ends Serve() and waits until it returned; the listener stays open (a hot-restart successor
  // may be accepting on the same socket).
  void StopAccepting();

  // Refuses further connections, then shuts gRPC down: calls in flight may finish until
  // `deadline`, the remaining ones are cancelled. True when every call finished before the
  // deadline. Idempotent; later calls return the first result.
  bool Shutdown(absl::Time deadline);

  grpc::Server* grpc_server() { return server_.get(); }
  // Runs the services' direct methods for in-process callers with this server's message
  // bounds and middleware (direct.h). Add the methods before the first call.
  DirectDispatcher& direct() { return *direct_; }

 private:
  class CallCounter;

  Server() = default;

  absl::Duration max_connection_age_ = absl::InfiniteDuration();
  std::shared_ptr<CallCounter> calls_;  // shared with the interceptor that feeds it
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<ConnGuard> guard_;  // null: connections go to gRPC directly
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<DirectDispatcher> direct_;

  // Readers hand connections in; Shutdown() takes it exclusively to flip shutting_down_, so no
  // hand-off can start after that point or still be running inside gRPC.
  absl::Mutex state_mu_;
  bool shutting_down_ ABSL_GUARDED_BY(state_mu_) = false;

  absl::Mutex shutdown_mu_;  // serialises Shutdown()
  bool shutdown_done_ ABSL_GUARDED_BY(shutdown_mu_) = false;
  bool graceful_ ABSL_GUARDED_BY(shutdown_mu_) = false;

  absl::Mutex serve_mu_;  // guards the Serve() loop's state
  bool serving_ ABSL_GUARDED_BY(serve_mu_) = false;
  std::atomic<bool> stop_accepting_{false};
};

}  // namespace zintra::rpcserver
