// zintra-agent entry point: command line, configuration, logs, daemon mode, then the run
// frame; its result decides the last log line and the exit status.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "agent/conf/conf.h"
#include "agent/logger/logger.h"
#include "agent/main/options.h"
#include "agent/server/server.h"
#include "agent/state/state.h"
#include "lib/daemonize/daemonize.h"
#include "lib/forker/forker.h"
#include "lib/state/state.h"
#include "lib/utils/allocator.h"
#include "lib/utils/signal_exit.h"
#include "lib/version/version.h"

namespace zintra::agentmain {
namespace {

int Main(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "zintra-agent" : args[0];
  ParseResult parsed = ParseOptions(args);
  if (!parsed.ok) {
    if (!parsed.error.empty()) fprintf(stderr, "%s\n", parsed.error.c_str());
    fputs(Usage(program).c_str(), stderr);
    return 2;
  }
  const Options& options = parsed.options;
  if (options.version) {
    version::PrintVersion();
    return 0;
  }

  conf::ConfYaml c;
  if (absl::Status st = ParseConfig(options, &c); !st.ok()) Fatal(std::string(st.message()));
  conf::Set(std::move(c));
  const conf::ConfYaml& cfg = conf::Get();

  if (absl::Status st = agentlog::Init(cfg); !st.ok()) {
    Fatal("init logger fail: " + std::string(st.message()));
  }
  agentlog::RouteGrpcLogs();
  for (const std::string& w : cfg.warnings) {
    agentlog::Log().Warn("config value replaced by its default", {{"error", w}});
  }

  if (options.daemon) {
    absl::StatusOr<std::optional<pid_t>> child = daemonize::Daemonize(cfg.root_dir);
    if (!child.ok()) Fatal("put process daemon fail: " + std::string(child.status().message()));
    if (child->has_value()) return 0;  // the launcher: the daemon copy carries on
  }

  // The agent outlives the exit line, so the forced-exit timer still covers the last steps.
  server::ZintraAgent agent(cfg);
  absl::Status st = agent.Run();
  const logger::Logger& log = agentlog::Log();
  const pid_t pid = getpid();
  if (st.ok()) {
    log.Info("zintra agent exit normally", {{"pid", pid}});
    return 0;
  }
  if (utils::IsSignalExit(st)) {
    log.Info("zintra agent exit by signal", {{"pid", pid}});
    return 0;
  }
  log.Error("zintra agent exit with error", {{"error", st}, {"pid", pid}});
  return 1;
}

}  // namespace
}  // namespace zintra::agentmain

int main(int argc, char** argv, char** envp) {
  // Before any thread exists: the handled signals stay blocked everywhere and are read by
  // the signal worker; a write to a closed socket is an error, not a signal.
  zintra::forker::BlockSignals();
  signal(SIGPIPE, SIG_IGN);
  // Abseil's lock-order graph is a debugging aid that costs every lock of the process a
  // global bookkeeping step; lock order is checked by the thread-safety build instead.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // glibc's own malloc arena limit stays (8 per CPU of the host): with one arena per CPU the
  // agent may use, threads were given arenas in start-up order, and in about one start in
  // five the local server's two I/O threads shared one and fought over its lock (half the
  // HTTP throughput, measured on 2 CPUs). More arenas cost about 0.2 MB idle and 0.4 MB after
  // a load. MALLOC_ARENA_MAX in the environment decides when an operator sets it.
  // Message-sized blocks stay in the heap: with glibc's sliding thresholds a proxy relaying a
  // file (and the TLS record buffers released while idle, see tls_buffers.cc) kept handing
  // pages back and faulting them in again.
  zintra::utils::KeepMessageBuffers();
  zintra::state::InitProcTitle(argc, argv, envp);
  zintra::agentstate::PSM();
  return zintra::agentmain::Main(zintra::state::ProcArgs());
}
