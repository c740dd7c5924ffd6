#include "agent/server/server.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/lib/agentid/agentid.h"
#include "agent/logger/logger.h"
#include "agent/manager/agent/query.h"
#include "agent/manager/agent/set_id.h"
#include "agent/manager/config/query.h"
#include "agent/manager/cron/cron.h"
#include "agent/manager/event/event.h"
#include "agent/manager/file/query.h"
#include "agent/manager/task/setup.h"
#include "agent/state/state.h"
#include "lib/daemonize/daemonize.h"
#include "lib/http/get_json.h"
#include "lib/metric/metric.h"
#include "lib/query/query.h"
#include "lib/sdnotify/sdnotify.h"
#include "lib/utils/signal_exit.h"
#include "lib/utils/status_macros.h"
#include "lib/version/version.h"

namespace zintra::server {
namespace {

// Answers of a hot-restart predecessor's queries ("/query/..." on the shared local address),
// each bounded by `timeout_seconds`.
std::function<absl::StatusOr<nlohmann::json>(const std::string&)> PredecessorQuery(
    std::string local_address, int timeout_seconds) {
  return [local_address = std::move(local_address),
          timeout_seconds](const std::string& path) -> absl::StatusOr<nlohmann::json> {
    nlohmann::json answer;
    ZINTRA_RETURN_IF_ERROR(
        http::GetJson(absl::StrCat(local_address, path), &answer, timeout_seconds));
    return answer;
  };
}

// Tells the service manager (systemd, when NOTIFY_SOCKET is set) how the agent is doing. A
// failure is logged and changes nothing else.
void NotifyServiceManager(const logger::Logger& log, const std::string& state) {
  if (absl::Status st = sdnotify::Notify(state); !st.ok()) {
    log.Warn("notify service manager fail", {{"error", st}});
  }
}

}  // namespace

ZintraAgent::ZintraAgent(const conf::ConfYaml& conf)
    : conf_(conf), log_(agentlog::Log()), clock_(utils::RealClock::Get()) {}

ZintraAgent::~ZintraAgent() {
  // Workers first (they use the Forker, the servers and the managers), then the threads of
  // the start-up watch and of the Forker.
  frame_.reset();
  startup_watch_.reset();
  forker_.reset();
}

forker::ListenerMap ZintraAgent::GetListeners() {
  forker::ListenerMap m;
  m[conf_.rpc.remote.address] = remote_started_ ? remote_rpc_->listener() : nullptr;
  m[conf_.rpc.local.address] = local_started_ ? local_rpc_->listener() : nullptr;
  m[conf_.rpc.controller.address] = controller_started_ ? controller_rpc_->listener() : nullptr;
  return m;
}

absl::Status ZintraAgent::Run() {
  frame_ = std::make_unique<RunFrame>(zintrasync::Context::Background());
  RunFrame* frame = frame_.get();
  managers_stop_.Watch(frame_->ctx());
  startup_watch_ = std::make_unique<StartupSignalWatch>(
      log_, agentstate::PSM(), [frame] { frame->RequestStop(utils::SignalExitError()); });
  absl::Status result = frame_->Run(Subsystems(*frame_));
  startup_watch_->Stop();
  return result;
}

std::vector<Subsystem> ZintraAgent::Subsystems(RunFrame& frame) {
  std::vector<Subsystem> list;
  list.push_back(QueryRegistry());
  list.push_back(AgentID());
  list.push_back(UpstreamLink(frame));

  // The managers, in their fixed order.
  list.push_back(Agents());
  list.push_back(Files());
  list.push_back(Tasks());
  list.push_back(Config());
  list.push_back(Events());
  list.push_back(Cron());

  list.push_back(HotRestart(frame));
  if (!conf_.rpc.remote.address.empty()) list.push_back(RemoteServer());
  list.push_back(LocalServer());
  if (!conf_.rpc.controller.address.empty()) list.push_back(ControllerServer());

  list.push_back(SignalWorker());
  list.push_back(StopPredecessor());
  list.push_back(Running());
  list.push_back(PidFile());
  list.push_back(StartedLine());
  return list;
}

Subsystem ZintraAgent::QueryRegistry() {
  return {.name = "query registry", .init = [] {
            query::Init(&agentlog::AccessLog());
            metric::NewGauge("build_info", "Version of the running agent, as a label",
                             {{"version", version::GetVersion()}})
                .Set(1);
            return absl::OkStatus();
          }};
}

Subsystem ZintraAgent::AgentID() {
  // The configured id (core.id / --id), else a hot-restart predecessor's; without either the
  // agent manager's id worker asks the upstream.
  return {.name = "agent id", .init = [this] {
            return agent::SetID(
                conf_.core.id, forker::IsChild(),
                PredecessorQuery(forker::PredecessorAddress(conf_.rpc.local.address), 1), log_);
          }};
}

Subsystem ZintraAgent::UpstreamLink(RunFrame& frame) {
  // The first connection attempt happens in init; a stop request cuts it short.
  return {
      .name = "upstream",
      .init = [this, &frame]() -> absl::Status {
        upstream::UpstreamHooks hooks;
        hooks.get_id = agentid::GetID;
        hooks.clock = &clock_;
        hooks.cancel = frame.ctx();
        upstream::SetMetricGauges(hooks);
        ZINTRA_ASSIGN_OR_RETURN(upstream_, upstream::CreateFromConf(conf_, std::move(hooks), log_));
        upstream::RegisterQueries(*upstream_);
        return absl::OkStatus();
      },
      // It replaces a failed connection for as long as the managers may still use one:
      // on a proxy their last uploads come after the proxy server's stop.
      .run = [this](const zintrasync::ContextPtr&) { return upstream_->Run(managers_stop_.ctx()); },
      // Force-closes the connections once no manager or server uses them any more.
      .stop = [this] { upstream_->ClearConn(); }};
}

configmgr::ConfigManager& ZintraAgent::ConfigObject() {
  if (config_ == nullptr) {
    config_ = std::make_unique<configmgr::ConfigManager>(
        *upstream_, configmgr::SettingsFromConf(conf_), clock_, log_, configmgr::NewGauges());
    config_view_ = std::make_unique<ConfigForManagers>(*config_);
  }
  return *config_;
}

file::FileManager& ZintraAgent::FileObject() {
  if (files_ == nullptr) {
    ConfigObject();
    file::Settings settings = file::SettingsFromConf(conf_);
    file::Gauges gauges = file::NewGauges(settings);
    files_ = std::make_unique<file::FileManager>(*upstream_, *config_view_, std::move(settings),
                                                 log_, clock_, std::move(gauges));
  }
  return *files_;
}

Subsystem ZintraAgent::Agents() {
  return {
      .name = "agent manager",
      .init =
          [this] {
            zintrasync::WorkerGroup::Worker update_worker;
            if (conf_.agent.auto_update) {
              agent::UpdateSettings us;
              us.update_interval = absl::Seconds(conf_.agent.update_interval);
              us.fail_record_path =
                  conf::GetAbsPath(conf_.root_dir, conf_.agent.update_fail_record_path);
              us.fail_max = conf_.agent.update_fail_max;
              us.restart_timeout = absl::Seconds(conf_.core.restart_timeout);
              FileObject();
              updater_ = std::make_unique<agent::Updater>(
                  *config_view_, *files_, agentstate::PSM(), agent::SelfExePath(),
                  agent::SendRestartSignal, std::move(us), clock_, log_);
              update_worker = updater_->Worker();
            }
            agents_ = std::make_unique<agent::AgentManager>(
                *upstream_, agentstate::PSM(), upstream::GetLocalIP, agent::SettingsFromConf(conf_),
                clock_, log_, agent::NewGauges(), std::move(update_worker));
            agent::RegisterQueries(*agents_);
            return absl::OkStatus();
          },
      .run = [this](const zintrasync::ContextPtr&) { return agents_->Run(managers_stop_.ctx()); }};
}

Subsystem ZintraAgent::Files() {
  return {
      .name = "file manager",
      .init =
          [this] {
            file::RegisterQueries(FileObject());
            module::Settings ms;
            ms.env = module::GetTaskEnv();
            ms.max_output_size = static_cast<size_t>(conf_.task.max_output_size) << 20;
            ms.shutdown_wait_minutes = conf_.task.shutdown_wait_minutes;
            ms.shutdown_return_time = absl::Seconds(conf_.task.shutdown_return_time);
            ms.return_delay = absl::Seconds(conf_.task.return_delay);
            modules_ = std::make_unique<module::Modules>(std::move(ms), *files_, log_, clock_);
            return absl::OkStatus();
          },
      // Run only sets the workers up; the stop waits for the downloads still under way.
      .run = [this](const zintrasync::ContextPtr&) { return files_->Run(managers_stop_.ctx()); },
      .stop = [this] { files_->Stop(); }};
}

Subsystem ZintraAgent::Tasks() {
  // Running tasks outlive the run context: the task manager's Run returns once their results
  // have been sent.
  return {.name = "task manager",
          .init = [this]() -> absl::Status {
            const std::string dir = conf::GetAbsPath(conf_.root_dir, conf_.task.history_dir);
            ZINTRA_RETURN_IF_ERROR(history::MakeHistoryDir(dir));
            history::Settings hs;
            hs.clean_interval = absl::Seconds(conf_.task.history_clean_interval);
            hs.max_age = absl::Seconds(conf_.task.history_max_age);
            history_ = std::make_unique<history::History>(dir, hs, log_, clock_);
            history_view_ = std::make_unique<HistoryForTasks>(*history_);
            routes_ = std::make_unique<RoutesForTasks>(*agents_);
            task::Settings ts = task::SettingsFromConf(conf_);
            // A proxy's children come back to its hot-restart successor after the
            // predecessor's stop and their own retry wait.
            if (forker::IsChild() && !conf_.rpc.remote.address.empty()) {
              ts.restart_hold = absl::Seconds(std::max<int64_t>(conf_.core.shutdown_timeout, 0)) +
                                3 * ts.conn_retry_wait;
            }
            tasks_ = std::make_unique<task::TaskManager>(
                *upstream_, *modules_, *history_view_, *routes_, std::move(ts), log_,
                agentid::GetID, task::NewGauges(conf_.task.queue_size), clock_);
            task::RegisterQueries(*tasks_);
            return absl::OkStatus();
          },
          .run =
              [this](const zintrasync::ContextPtr& ctx) {
                return tasks_->Run(ctx, managers_stop_.ctx());
              }};
}

Subsystem ZintraAgent::Config() {
  // A successor takes the predecessor's configuration; otherwise one sync runs here.
  return {
      .name = "config manager",
      .init =
          [this] {
            configmgr::RegisterQueries(ConfigObject());
            config_->Init(forker::IsChild(),
                          PredecessorQuery(forker::PredecessorAddress(conf_.rpc.local.address), 3));
            return absl::OkStatus();
          },
      // Run only sets the sync up; the stop waits for a pass still under way.
      .run = [this](const zintrasync::ContextPtr&) { return config_->Run(managers_stop_.ctx()); },
      .stop = [this] { config_->Stop(); }};
}

Subsystem ZintraAgent::Events() {
  return {
      .name = "event manager",
      .init =
          [this] {
            events_ = std::make_unique<event::EventManager>(
                *upstream_, event::SettingsFromConf(conf_), log_, event::MetricGauges(), clock_);
            event::RegisterQueries(*events_);
            return absl::OkStatus();
          },
      .run = [this](const zintrasync::ContextPtr&) { return events_->Run(managers_stop_.ctx()); }};
}

Subsystem ZintraAgent::Cron() {
  return {.name = "cron manager",
          .init =
              [this] {
                cron_ = std::make_unique<cron::CronManager>(*config_view_, *modules_,
                                                            cron::SettingsFromConf(conf_), log_,
                                                            clock_, cron::NewGauges());
                cron::RegisterQueries(*cron_);
                return absl::OkStatus();
              },
          .run = [this](const zintrasync::ContextPtr& ctx) { return cron_->Run(ctx); }};
}

Subsystem ZintraAgent::HotRestart(RunFrame& frame) {
  return {.name = "forker", .init = [this, &frame] {
            forker_ = forker::Forker::NewForker(frame.ctx(), conf_.core.restart_timeout, this,
                                                conf_.root_dir, &log_, &agentstate::PSM());
            is_child_ = forker::IsChild();
            return absl::OkStatus();
          }};
}

Subsystem ZintraAgent::RemoteServer() {
  return {
      .name = "remote server",
      .init = [this]() -> absl::Status {
        child_queues_ = std::make_unique<remoterpc::QueueWatcher>();
        proxy_view_ = std::make_unique<ManagersForProxy>(*agents_, *events_, *config_, *tasks_,
                                                         *files_, *child_queues_);
        remote_rpc_ = std::make_unique<remoterpc::RemoteRPCServer>(remoterpc::RemoteDeps{
            .conf = conf_,
            .up = *upstream_,
            .agents = *proxy_view_,
            .events = *proxy_view_,
            .config = *proxy_view_,
            .tasks = *proxy_view_,
            .files = *proxy_view_,
            .log = log_,
            .access_log = agentlog::AccessLog(),
        });
        ZINTRA_RETURN_IF_ERROR(remote_rpc_->Init(forker_->GetListener(conf_.rpc.remote.address)));
        remote_started_ = true;
        managers_stop_.ProxyServing();
        return absl::OkStatus();
      },
      .run =
          [this](const zintrasync::ContextPtr& ctx) {
            absl::Status st = remote_rpc_->Run(ctx);
            managers_stop_.ProxyStopped();
            return st;
          }};
}

Subsystem ZintraAgent::LocalServer() {
  return {.name = "local server",
          .init = [this]() -> absl::Status {
            local_rpc_ = std::make_unique<local::LocalRPCServer>(local::LocalDeps{
                .conf = conf_,
                .events = *events_,
                .log = log_,
                .access_log = agentlog::AccessLog(),
            });
            // A proxy's limits are set and shown on the local port.
            if (remote_started_) {
              local_rpc_->SetLimiters(remote_rpc_->qps_limiter(), remote_rpc_->bandwidth_limiter());
            }
            // An inherited listener is taken whenever it was inherited, even if the
            // predecessor has died meanwhile: the inherited socket still holds the
            // address, so listening anew would fail.
            ZINTRA_RETURN_IF_ERROR(local_rpc_->Init(forker_->GetListener(conf_.rpc.local.address)));
            local_started_ = true;
            return absl::OkStatus();
          },
          .run = [this](const zintrasync::ContextPtr& ctx) { return local_rpc_->Run(ctx); }};
}

Subsystem ZintraAgent::ControllerServer() {
  return {.name = "controller server",
          .init = [this]() -> absl::Status {
            const conf::SectionController& cc = conf_.rpc.controller;
            controller::Settings cs;
            cs.address = conf::GetAbsPath(conf_.root_dir, cc.address);
            cs.keepalive_mintime = cc.keepalive_mintime;
            cs.keepalive_interval = cc.keepalive_interval;
            cs.keepalive_timeout = cc.keepalive_timeout;
            cs.max_recv_size = cc.max_recv_size;
            cs.max_send_size = cc.max_send_size;
            cs.shutdown_timeout = absl::Seconds(conf_.core.shutdown_timeout);
            controller_rpc_ = std::make_unique<controller::ControllerRPCServer>(
                std::move(cs), *modules_, log_, agentlog::AccessLog());
            ZINTRA_RETURN_IF_ERROR(
                controller_rpc_->Init(forker_->GetListener(conf_.rpc.controller.address)));
            controller_started_ = true;
            return absl::OkStatus();
          },
          .run = [this](const zintrasync::ContextPtr& ctx) { return controller_rpc_->Run(ctx); }};
}

Subsystem ZintraAgent::SignalWorker() {
  return {.name = "signal worker",
          .init = [this]() -> absl::Status {
            // From here on the Forker reads the signals; one the start-up watch already
            // read ends the run as an orderly stop.
            if (startup_watch_->Stop()) return utils::SignalExitError();
            return absl::OkStatus();
          },
          .run =
              [this](const zintrasync::ContextPtr&) {
                absl::Status st = forker_->Run();
                // A predecessor stopped by its successor is no stop of the service: the
                // successor is the main process by now.
                if (utils::IsSignalExit(st) && !forker_->forked()) {
                  NotifyServiceManager(log_, "STOPPING=1");
                }
                return st;
              }};
}

Subsystem ZintraAgent::StopPredecessor() {
  // A successor stops its predecessor once it serves, after telling the service manager that
  // it is the main process now and ready.
  return {.name = "stop predecessor", .init = [this]() -> absl::Status {
            if (!is_child_) return absl::OkStatus();
            NotifyServiceManager(log_, absl::StrCat("MAINPID=", getpid(), "\nREADY=1"));
            return forker_->StopParent();
          }};
}

Subsystem ZintraAgent::Running() {
  return {.name = "running", .init = [] {
            agentstate::PSM().UpdateState(state::State::kRunning);
            return absl::OkStatus();
          }};
}

Subsystem ZintraAgent::PidFile() {
  // A pid file that cannot be written does not stop the agent.
  return {.name = "pid file", .init = [this] {
            if (absl::Status st =
                    daemonize::CreatePidFile(conf::GetAbsPath(conf_.root_dir, conf_.core.pid_path));
                !st.ok()) {
              log_.Warn("create pid file fail", {{"error", st}});
            }
            return absl::OkStatus();
          }};
}

Subsystem ZintraAgent::StartedLine() {
  return {.name = "started", .init = [this] {
            log_.Info("init zintra-agent success, running now", {{"pid", getpid()}});
            if (!is_child_) NotifyServiceManager(log_, "READY=1");
            return absl::OkStatus();
          }};
}

}  // namespace zintra::server
