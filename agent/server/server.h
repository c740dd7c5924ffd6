// ZintraAgent: the composition root and run frame. It constructs and owns every subsystem of
// the agent (the upstream link, the managers, the servers, the Forker), hands each one its
// dependencies as interfaces (the upstream link as upstream::ConnProvider, and so on), wires
// their queries and gauges, and runs them as one ordered list (Subsystems(), see
// agent/server/subsystem.h):
//
//   query registry, agent ID, upstream link,
//   managers: agent, file, task, config, event, cron,
//   Forker (taking over a hot-restart predecessor's listeners), remote proxy server (only with
//   rpc.remote.address), local server, controller server (only with rpc.controller.address),
//   signal worker, stop of the predecessor, RUNNING, pid file, the start-up log line.
// The signal worker, the last worker of the list, runs on the main thread once the start-up
// log line is out (a signal that comes meanwhile stays pending until then).
//
// On a proxy, the managers that queue what children send (agent, event, and the task
// manager's send worker) and those that serve children (config, file) stop only once the proxy
// server has stopped (StopGate): their last uploads then carry whatever it accepted while it
// drained; so does the upstream link's change worker, which replaces a connection that fails
// meanwhile. The task manager's pull still ends with the run context, so that a hot-restart
// successor's pull gets the upstream's tasks from then on; its dispatch routes what arrived
// last into the children's queues, which the proxy server writes out before it stops.
//
// SIGINT and SIGTERM during start-up end the start-up at once (StartupSignalWatch cancels the
// run context, which also cuts a connection attempt in progress) and the run ends as an
// orderly stop does; from the signal worker on, the Forker reads them.
//
// It is also the Forker's listener source: GetListeners() maps rpc.remote.address,
// rpc.local.address and rpc.controller.address (in that order, a later equal address
// replacing an earlier one) to the servers' listeners; a server that was not started has no
// listener.
//
// Members are declared in lifetime order: the run frame's workers are cancelled and joined
// first, then the start-up watch and the Forker (whose threads may call GetListeners) go, then
// the servers, then the managers, and the upstream link last.
//
// Run() is called once, from main(). GetListeners() is called from the Forker's threads after
// the servers' Init.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "agent/manager/agent/manager.h"
#include "agent/manager/agent/update.h"
#include "agent/manager/config/manager.h"
#include "agent/manager/cron/manager.h"
#include "agent/manager/event/manager.h"
#include "agent/manager/file/manager.h"
#include "agent/manager/task/history/history.h"
#include "agent/manager/task/manager.h"
#include "agent/manager/task/module/modules.h"
#include "agent/rpc/controller/server.h"
#include "agent/rpc/local/server.h"
#include "agent/rpc/remote/queue_watcher.h"
#include "agent/rpc/remote/server.h"
#include "agent/server/adapters.h"
#include "agent/server/proxy_adapters.h"
#include "agent/server/startup_signals.h"
#include "agent/server/stop_gate.h"
#include "agent/server/subsystem.h"
#include "agent/upstream/upstream.h"
#include "lib/forker/forker.h"
#include "lib/forker/listener.h"
#include "lib/logger/logger.h"
#include "lib/utils/clock.h"

namespace zintra::server {

class ZintraAgent : public forker::ListenerSource {
 public:
  // `conf` must outlive the agent (the process-wide record).
  explicit ZintraAgent(const conf::ConfYaml& conf);
  ZintraAgent(const ZintraAgent&) = delete;
  ZintraAgent& operator=(const ZintraAgent&) = delete;
  ~ZintraAgent() override;

  // OK when every worker ended without error; utils::SignalExitError() after SIGINT/SIGTERM
  // (during start-up too); otherwise the first start-up or worker error.
  absl::Status Run();

  forker::ListenerMap GetListeners() override;

 private:
  // The managers that others depend on are constructed at the first init that needs them, on
  // the main thread (the agent manager's self-update worker copies through the file manager
  // and reads the configuration); each is initialised and run at its own place in the list.
  configmgr::ConfigManager& ConfigObject();
  file::FileManager& FileObject();

  // The run frame's list, in its order; `frame` gives the run context.
  std::vector<Subsystem> Subsystems(RunFrame& frame);

  // One entry of the list each.
  Subsystem QueryRegistry();
  Subsystem AgentID();
  Subsystem UpstreamLink(RunFrame& frame);
  Subsystem Agents();
  Subsystem Files();
  Subsystem Tasks();
  Subsystem Config();
  Subsystem Events();
  Subsystem Cron();
  Subsystem HotRestart(RunFrame& frame);
  Subsystem RemoteServer();
  Subsystem LocalServer();
  Subsystem ControllerServer();
  Subsystem SignalWorker();
  Subsystem StopPredecessor();
  Subsystem Running();
  Subsystem PidFile();
  Subsystem StartedLine();

  const conf::ConfYaml& conf_;
  const logger::Logger& log_;  // the process's event log
  const utils::Clock& clock_;  // the workers' intervals

  std::unique_ptr<upstream::AgentUpstream> upstream_;
  // Managers in construction order; the adapter and the updater hold references to the config
  // and file managers, the modules to the file manager, so they come after them.
  std::unique_ptr<configmgr::ConfigManager> config_;
  std::unique_ptr<ConfigForManagers> config_view_;
  std::unique_ptr<file::FileManager> files_;
  std::unique_ptr<agent::Updater> updater_;
  std::unique_ptr<agent::AgentManager> agents_;
  std::unique_ptr<module::Modules> modules_;
  std::unique_ptr<history::History> history_;
  std::unique_ptr<HistoryForTasks> history_view_;
  std::unique_ptr<RoutesForTasks> routes_;
  std::unique_ptr<task::TaskManager> tasks_;
  std::unique_ptr<event::EventManager> events_;
  std::unique_ptr<cron::CronManager> cron_;

  // The servers; their listeners are set by Init on the main thread before the Forker's
  // threads start.
  // The proxy server (only with rpc.remote.address) and what it reaches the managers through;
  // the watcher's thread calls the pull streams back, so it goes after the server.
  std::unique_ptr<remoterpc::QueueWatcher> child_queues_;
  std::unique_ptr<ManagersForProxy> proxy_view_;
  std::unique_ptr<remoterpc::RemoteRPCServer> remote_rpc_;
  std::atomic<bool> remote_started_{false};
  std::unique_ptr<local::LocalRPCServer> local_rpc_;
  std::atomic<bool> local_started_{false};
  std::unique_ptr<controller::ControllerRPCServer> controller_rpc_;
  std::atomic<bool> controller_started_{false};

  std::unique_ptr<forker::Forker> forker_;
  bool is_child_ = false;  // a hot-restart successor, as seen when the Forker took over
  std::unique_ptr<StartupSignalWatch> startup_watch_;
  // The managers that queue what children send stop once the proxy server has (stop_gate.h).
  StopGate managers_stop_;
  std::unique_ptr<RunFrame> frame_;
};

}  // namespace zintra::server
