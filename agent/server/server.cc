#include "agent/server/server.h"

#include <unistd.h>

#include <utility>

#include "agent/lib/agentid/agentid.h"
#include "agent/logger/logger.h"
#include "agent/manager/event/event.h"
#include "agent/state/state.h"
#include "agent/upstream/upstream.h"
#include "lib/daemonize/daemonize.h"
#include "lib/query/query.h"

namespace zintra::server {

ZintraAgent::ZintraAgent(const conf::ConfYaml& conf)
    : conf_(conf), local_rpc_(std::make_unique<local::LocalRPCServer>()) {}

ZintraAgent::~ZintraAgent() {
  // Workers first (they use the Forker and the servers), then the Forker's own threads.
  group_.reset();
  forker_.reset();
}

forker::ListenerMap ZintraAgent::GetListeners() {
  forker::ListenerMap m;
  m[conf_.rpc.remote.address] = nullptr;
  m[conf_.rpc.local.address] = local_started_ ? local_rpc_->listener() : nullptr;
  m[conf_.rpc.controller.address] = nullptr;
  return m;
}

absl::Status ZintraAgent::Run() {
  const logger::Logger& log = agentlog::Log();
  const pid_t pid = getpid();

  // The run context is the group's: its first failing worker cancels it.
  group_ = std::make_unique<zintrasync::WorkerGroup>(zintrasync::Context::Background());
  const zintrasync::ContextPtr ctx = group_->ctx();

  query::Init(&agentlog::AccessLog());

  // Agent identity: for now the configured id (core.id / --id); asking a predecessor or
  // the upstream for one belongs to the agent manager.
  agentid::SetID(conf_.core.id);

  // Upstream link: its first connection attempt happens here.
  if (absl::Status st = upstream::Init(); !st.ok()) return st;

  // Managers, in their fixed order (agent, file, task, config, event, cron); those of
  // later issues join here.
  if (absl::Status st = event::Init(); !st.ok()) {
    upstream::ClearConn();
    return st;
  }

  // The upstream link's and the managers' workers, in the same order.
  group_->Go([](const zintrasync::ContextPtr& c) { return upstream::Run(c); });
  group_->Go([](const zintrasync::ContextPtr& c) { return event::Run(c); });

  // The Forker takes over a predecessor's listeners.
  forker_ = forker::Forker::NewForker(ctx, conf_.core.restart_timeout, this, conf_.root_dir,
                                      &log, &agentstate::PSM());

  // Inherited listeners are taken whenever they were inherited, even if the predecessor has
  // died meanwhile: the inherited socket still holds the address, so listening anew would
  // fail.
  const bool is_child = forker::IsChild();
  std::unique_ptr<forker::Listener> local_listener =
      forker_->GetListener(conf_.rpc.local.address);

  // The servers: the local one always (the remote and controller servers join here).
  if (absl::Status st = local_rpc_->Init(std::move(local_listener)); !st.ok()) {
    upstream::ClearConn();
    return st;
  }
  local_started_ = true;

  // The signal worker, then the servers.
  forker::Forker* f = forker_.get();
  group_->Go([f](const zintrasync::ContextPtr&) { return f->Run(); });
  local::LocalRPCServer* local = local_rpc_.get();
  group_->Go([local](const zintrasync::ContextPtr& c) { return local->Run(c); });

  // A successor stops its predecessor once it serves.
  if (is_child) {
    if (absl::Status st = forker_->StopParent(); !st.ok()) {
      upstream::ClearConn();
      return st;
    }
  }

  // Start-up is complete. A pid file that cannot be written does not stop the agent.
  agentstate::PSM().UpdateState(state::State::kRunning);
  if (absl::Status st =
          daemonize::CreatePidFile(conf::GetAbsPath(conf_.root_dir, conf_.core.pid_path));
      !st.ok()) {
    log.Warn("create pid file fail", {{"error", st}});
  }
  log.Info("init zintra-agent success, running now", {{"pid", pid}});

  absl::Status result = group_->Wait();
  upstream::ClearConn();
  return result;
}

}  // namespace zintra::server
