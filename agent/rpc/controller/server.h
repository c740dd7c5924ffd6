// ControllerRPCServer: the controller protocol on a unix socket (rpc.controller.address, by
// default var/run/agent-controller.sock under the root directory): controller.LocalTask as
// gRPC and, through the JSON gateway, as POST "/task/run", on one listener. Local tools use it
// to run a task module directly; such runs are not tasks (no tid, no history, nothing sent
// upstream).
//
// The socket: a stale socket file (or other special file) whose name ends in ".sock" is
// replaced, a live socket is left to its owner (the listen then fails), and a regular file or
// a name without ".sock" stops Init. A path longer than 92 bytes is used relative to the
// working directory. The socket file is made with mode 0600 whatever the umask: only the
// agent's own user may run modules through it. It is removed when the listener that owns it
// closes; an inherited listener (hot restart) takes that duty over from the predecessor.
//
// Shutdown order when the run context ends, bounded by shutdown_timeout: stop accepting, let
// HTTP requests finish (their gateway calls still reach the live gRPC server), then shut the
// gRPC server down (calls still running are cancelled at the deadline, which kills their
// commands). The service outlives the gRPC server (member order).
//
// Thread-safety: Init() and Run() are called once, one after the other; listener() may be
// called from any thread after Init(). `runner`, `log` and `access_log` must outlive the
// server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "agent/manager/task/module/runner.h"
#include "agent/rpc/controller/task.h"
#include "lib/forker/listener.h"
#include "lib/gateway/gateway.h"
#include "lib/http/server.h"
#include "lib/logger/logger.h"
#include "lib/rpcserver/server.h"
#include "lib/zintrasync/context.h"

namespace zintra::controller {

// The longest socket path used as it is; longer ones go relative to the working directory.
inline constexpr size_t kMaxSocketPath = 92;

struct Settings {
  std::string address;             // socket path, resolved against the root directory
  int64_t keepalive_mintime = 1;   // rpc.controller.keepalive_mintime, seconds
  int64_t keepalive_interval = 5;  // rpc.controller.keepalive_interval
  int64_t keepalive_timeout = 2;   // rpc.controller.keepalive_timeout
  int64_t max_recv_size = 100;     // rpc.controller.max_recv_size, MB; 0: gRPC's default
  int64_t max_send_size = 0;       // rpc.controller.max_send_size
  // I/O threads of the HTTP side, Run()'s thread included: one does for local tools on a unix
  // socket (their task runs go to handler threads); 0: one per CPU the agent may run on.
  int io_threads = 1;
  absl::Duration shutdown_timeout = absl::Seconds(30);  // core.shutdown_timeout
};

class ControllerRPCServer {
 public:
  ControllerRPCServer(Settings settings, module::ModuleRunner& runner, const logger::Logger& log,
                      const logger::Logger& access_log);
  ControllerRPCServer(const ControllerRPCServer&) = delete;
  ControllerRPCServer& operator=(const ControllerRPCServer&) = delete;
  ~ControllerRPCServer();

  // Prepares the server on `inherited` (a hot-restart predecessor's socket) or, when null, on
  // a new socket at settings.address. Nothing is served yet.
  absl::Status Init(std::unique_ptr<forker::Listener> inherited);
  // Serves until `ctx` ends (then stops gracefully) or serving fails; returns the first error.
  absl::Status Run(const zintrasync::ContextPtr& ctx);

  // The listening socket, for handing to a hot-restart successor.
  forker::Listener* listener() { return listener_.get(); }

 private:
  absl::StatusOr<std::unique_ptr<forker::Listener>> ListenSocket();
  bool Shutdown(absl::Time deadline);

  const Settings settings_;
  module::ModuleRunner& runner_;      // not owned
  const logger::Logger& log_;         // not owned
  const logger::Logger& access_log_;  // not owned

  // Destroyed in reverse: the HTTP side first, then the gateway (whose channel leads to the
  // gRPC server), the gRPC server, the service it serves, and the listener last.
  std::unique_ptr<forker::Listener> listener_;
  std::unique_ptr<TaskServer> task_;
  std::unique_ptr<rpcserver::Server> grpc_;
  std::unique_ptr<gateway::Gateway> gateway_;
  http::Router router_;
  std::unique_ptr<http::MuxServer> http_;
  bool http_started_ = false;  // set by Run()
};

}  // namespace zintra::controller
