// ZintraAgent: the run frame. Run() initialises the subsystems strictly one after another on
// the calling thread, runs them as workers under one cancellable run context (the first
// failing worker cancels it), opens the service endpoints (taking over a hot-restart
// predecessor's sockets), stops the predecessor, marks the process RUNNING, writes the pid
// file and waits for every worker.
//
// It is also the Forker's listener source: GetListeners() maps rpc.remote.address,
// rpc.local.address and rpc.controller.address (in that order, a later equal address
// replacing an earlier one) to the servers' listeners; a server that was not started has no
// listener.
//
// Members are declared in lifetime order: the worker group is destroyed (cancelled and
// joined) first, then the Forker (whose threads may call GetListeners), then the servers.
//
// Run() is called once, from main(). GetListeners() is called from the Forker's threads after
// the servers' Init.
#pragma once

#include <memory>

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "agent/rpc/local/server.h"
#include "lib/forker/forker.h"
#include "lib/forker/listener.h"
#include "lib/zintrasync/worker_group.h"

namespace zintra::server {

class ZintraAgent : public forker::ListenerSource {
 public:
  // `conf` must outlive the agent (the process-wide record).
  explicit ZintraAgent(const conf::ConfYaml& conf);
  ZintraAgent(const ZintraAgent&) = delete;
  ZintraAgent& operator=(const ZintraAgent&) = delete;
  ~ZintraAgent() override;

  // OK when every worker ended without error; utils::SignalExitError() after SIGINT/SIGTERM;
  // otherwise the first start-up or worker error.
  absl::Status Run();

  forker::ListenerMap GetListeners() override;

 private:
  const conf::ConfYaml& conf_;
  // The servers; their listeners are set by Init on the main thread before the Forker's
  // threads start. The remote and controller servers join here.
  std::unique_ptr<local::LocalRPCServer> local_rpc_;
  bool local_started_ = false;

  std::unique_ptr<forker::Forker> forker_;
  std::unique_ptr<zintrasync::WorkerGroup> group_;
};

}  // namespace zintra::server
