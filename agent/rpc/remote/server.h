// RemoteRPCServer: the proxy server. An agent whose rpc.remote.address is set serves the five
// upstream services to its child agents over gRPC with mutual TLS, on a listener it owns (and
// hands to a hot-restart successor):
//   Agent.Ping              answered here (refuses a child that is this agent: "connect LOOP");
//   Agent.GetServer/GetID   forwarded upstream over the current connection, with the hop count;
//   Config.*                the config manager's caches;
//   File.Get                the file manager's readers, limited in bandwidth;
//   Agent.SendStatus, Event.Push, Task.Return, Task.Feedback
//                           queued by the managers for their own uploads;
//   Task.Pull               fed from the task manager's child queue of the connection.
// Every method but Ping and Task.Pull applies the hop-count check first; unary calls pass the
// request-rate check (RESOURCE_EXHAUSTED when refused) before their handler runs.
//
// Middleware: request tags, access log and fault recovery (lib/rpcserver) on every call; the
// rate check sits inside the access log (a refused call is logged) and outside the handler.
//
// Threads: one accept loop (Run) and a small worker pool, whose threads exist only while it
// has work: what may block (config lookups that go upstream, opening and reading files), the
// pauses of file streams, and the writes of queued tasks to the children's pull streams.
// Long-lived streams are callback reactors and forwarded calls use the callback client API,
// so neither an open stream nor a call waiting for the upstream holds a thread.
//
// Stopping (the run context ends): stop accepting (a successor on the same socket gets every
// new connection), end the pull streams once the tasks already queued for them are written
// (they never end by themselves), let unary calls and file streams finish for at most
// core.shutdown_timeout, then cut what is left; the worker pool stops last. Calls that reach
// the server after its gRPC shutdown began, before the child has read the GOAWAY, are cut
// (CANCELLED) without being handled, so the child keeps what they carried and sends it again.
// The managers that take what the handlers hand them stop after Run() returns (the
// composition root's StopGate), so their last uploads carry it. Member order keeps the services and
// the pool alive until the gRPC server is gone.
//
// Thread-safety: Init() and Run() are called once, one after the other, by the run frame;
// listener(), qps_limiter() and bandwidth_limiter() may be called from any thread after Init().
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "agent/rpc/remote/agent.h"
#include "agent/rpc/remote/common.h"
#include "agent/rpc/remote/config.h"
#include "agent/rpc/remote/deps.h"
#include "agent/rpc/remote/event.h"
#include "agent/rpc/remote/executor.h"
#include "agent/rpc/remote/file.h"
#include "agent/rpc/remote/task.h"
#include "agent/upstream/conn/conn.h"
#include "lib/forker/listener.h"
#include "lib/limit/bandwidth.h"
#include "lib/limit/qps.h"
#include "lib/logger/logger.h"
#include "lib/rpcserver/server.h"
#include "lib/zintrasync/context.h"

namespace zintra::remoterpc {

// What the proxy server works on. Nothing is owned; everything must outlive the server.
struct RemoteDeps {
  const conf::ConfYaml& conf;
  upstream::ConnProvider& up;
  StatusSink& agents;
  EventSink& events;
  ConfigSource& config;
  ChildTasks& tasks;
  FileSource& files;
  const logger::Logger& log;         // event log
  const logger::Logger& access_log;  // gRPC access log
  // This agent's id; null: the process-wide one (agentid::GetID).
  std::function<std::string()> agent_id = nullptr;
  // Interface speeds for the bandwidth limiter's default.
  limit::SpeedSource speed_source = limit::SpeedSource();
  // Worker pool: threads, and the calls that may wait for one before new ones are refused.
  int workers = 8;
  size_t max_queued_calls = 4096;
};

class RemoteRPCServer {
 public:
  explicit RemoteRPCServer(RemoteDeps deps) : deps_(std::move(deps)) {}
  RemoteRPCServer(const RemoteRPCServer&) = delete;
  RemoteRPCServer& operator=(const RemoteRPCServer&) = delete;
  ~RemoteRPCServer();

  // Prepares the server on `inherited` (a hot-restart predecessor's socket) or, when null, on
  // a new listener at rpc.remote.address. Errors: "listen remote address %s fail: %v",
  // "init tls config fail: %v", "create bandwidth limiter fail: %v",
  // "create qps limiter fail: %v".
  absl::Status Init(std::unique_ptr<forker::Listener> inherited);

  // Serves until `ctx` ends (then stops as above) or accepting fails; returns the accept
  // error, or OK after a stop.
  absl::Status Run(const zintrasync::ContextPtr& ctx);

  // The listening socket, for handing to a hot-restart successor.
  forker::Listener* listener() { return listener_.get(); }
  // The process-wide limiters, created by Init(); the local server's limit routes use them.
  limit::QPSLimiter* qps_limiter() { return qps_.get(); }
  limit::BandwidthLimiter* bandwidth_limiter() { return bandwidth_.get(); }

 private:
  // Stops everything by `deadline`; true when nothing had to be cut.
  bool Shutdown(absl::Time deadline);

  RemoteDeps deps_;
  absl::Duration shutdown_timeout_;

  // Destroyed in reverse: the gRPC server first, then the services it serves, then the pool
  // their streams use, the limiters and the listener.
  std::unique_ptr<forker::Listener> listener_;
  std::unique_ptr<limit::BandwidthLimiter> bandwidth_;
  std::unique_ptr<limit::QPSLimiter> qps_;
  HandlerEnv env_;
  std::unique_ptr<Executor> executor_;
  std::unique_ptr<AgentServer> agent_;
  std::unique_ptr<TaskServer> task_;
  std::unique_ptr<FileServer> file_;
  std::unique_ptr<ConfigServer> config_;
  std::unique_ptr<EventServer> event_;
  std::unique_ptr<rpcserver::Server> grpc_;
};

}  // namespace zintra::remoterpc
