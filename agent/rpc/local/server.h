// LocalRPCServer: the local protocol on one TCP port (rpc.local.address, by default
// 127.0.0.1:6026): gRPC (local.Status, local.Event, server reflection) and HTTP on the same
// listener: the JSON gateway of both services at "/", the metrics page at "/metrics", the
// diagnostic queries under "/query/" and, in debug mode, the profiling routes under
// "/debug/pprof/".
//
// Connections are classified by the HTTP MuxServer; gRPC ones are handed to the gRPC server,
// the rest served by the route table. The gateway runs the unary methods in place, through
// the gRPC server's direct dispatcher, and the Subscribe streams through the server's
// in-process channel; either way every gateway call is logged like a gRPC call (with the HTTP
// client as its peer). Gateway requests are answered on the I/O threads (rpc.local.io_threads,
// by default one per CPU the agent may run on; Run()'s thread is the first of them), the other
// routes on handler threads.
//
// Shutdown order when the run context ends, bounded by core.shutdown_timeout in total:
// stop accepting and classifying (a hot-restart successor holding the same socket gets every
// new connection from then on), let HTTP requests finish (their gateway calls still reach the
// live gRPC server; keep-alive connections are answered with "Connection: close", HTTP/2 ones
// get GOAWAY), let gRPC clients move off (every gRPC connection is told to go away after a
// third of core.shutdown_timeout, between 1 and 10 seconds; the drain waits for that or for
// quiet), then shut the gRPC server down (GOAWAY, calls in flight finish, open streams are
// cancelled at the deadline). The services outlive the gRPC server (member order).
//
// Thread-safety: Init() and Run() are called once, one after the other, by the run frame;
// listener() may be called from any thread after Init().
#pragma once

#include <memory>

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "agent/manager/event/manager.h"
#include "agent/rpc/local/event.h"
#include "agent/rpc/local/status.h"
#include "lib/forker/listener.h"
#include "lib/gateway/gateway.h"
#include "lib/http/server.h"
#include "lib/limit/bandwidth.h"
#include "lib/limit/qps.h"
#include "lib/logger/logger.h"
#include "lib/rpcserver/server.h"
#include "lib/zintrasync/context.h"

namespace zintra::local {

// What the local server works on. Nothing is owned; everything must outlive the server.
struct LocalDeps {
  const conf::ConfYaml& conf;
  event::EventManager& events;
  const logger::Logger& log;                     // event log
  const logger::Logger& access_log;              // gRPC access log
  limit::QPSLimiter* qps = nullptr;              // null: not a proxy
  limit::BandwidthLimiter* bandwidth = nullptr;  // null: not a proxy
};

class LocalRPCServer {
 public:
  // The limiters of a proxy may also be given later, with SetLimiters() before Init().
  explicit LocalRPCServer(LocalDeps deps) : deps_(deps) {}
  LocalRPCServer(const LocalRPCServer&) = delete;
  LocalRPCServer& operator=(const LocalRPCServer&) = delete;
  ~LocalRPCServer();

  // The proxy's limiters (not owned), when the agent is one.
  void SetLimiters(limit::QPSLimiter* qps, limit::BandwidthLimiter* bandwidth) {
    deps_.qps = qps;
    deps_.bandwidth = bandwidth;
  }

  // Prepares the server on `inherited` (a hot-restart predecessor's socket) or, when null, on
  // a new listener at rpc.local.address ("listen local address %s fail: %v").
  absl::Status Init(std::unique_ptr<forker::Listener> inherited);

  // Serves until `ctx` ends (then shuts down gracefully, see above) or serving fails. Returns
  // the first error of the serving and the stopping side: http::ServerClosedError() after a
  // graceful stop.
  absl::Status Run(const zintrasync::ContextPtr& ctx);

  // The listening socket, for handing to a hot-restart successor.
  forker::Listener* listener() { return listener_.get(); }

 private:
  // Stops everything by `deadline`; true when nothing had to be cut.
  bool Shutdown(absl::Time deadline);

  LocalDeps deps_;
  absl::Duration shutdown_timeout_;

  // Member order is destruction order in reverse: the HTTP side goes first, then the gateway
  // (whose channel leads to the gRPC server), then the gRPC server, then the services it
  // serves, and the listener last.
  std::unique_ptr<forker::Listener> listener_;
  std::unique_ptr<StatusServer> status_;
  std::unique_ptr<eventServer> event_;
  std::unique_ptr<rpcserver::Server> grpc_;
  std::unique_ptr<gateway::Gateway> gateway_;
  http::Router router_;
  std::unique_ptr<http::MuxServer> http_;
  bool http_started_ = false;  // set by Run()
};

}  // namespace zintra::local
