// A miniature agent around the Forker, for hot-restart tests with both listener kinds:
//
//   forker_harness --root DIR --tcp ADDR --unix PATH [--restart-timeout S]
//
// It takes over its predecessor's listeners (or listens itself), answers every connection
// with its pid and a newline, runs the signal worker, stops its predecessor, turns RUNNING and
// writes DIR/ready.<pid> holding the TCP port. Files in DIR steer a successor's start-up:
// "fail-successor" makes it exit 1, "hang-successor" makes it wait (signal worker running,
// predecessor not yet stopped; DIR/hanging.<pid> written) until it is killed. Log lines go to
// standard error.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "lib/forker/forker.h"
#include "lib/forker/listener.h"
#include "lib/logger/logger.h"
#include "lib/state/state.h"
#include "lib/utils/signal_exit.h"
#include "lib/zintrasync/worker_group.h"

namespace zintra::harness {
namespace {

struct Flags {
  std::string root, tcp, unix_path;
  int64_t restart_timeout = 60;
};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class Harness : public forker::ListenerSource {
 public:
  explicit Harness(Flags flags) : flags_(std::move(flags)) {}

  forker::ListenerMap GetListeners() override {
    return {{flags_.tcp, tcp_.get()}, {flags_.unix_path, uds_.get()}};
  }

  absl::Status Run() {
    const logger::Logger& log = logger::StderrLogger();
    state::ProcessStateManager psm(state::ProcArgs());
    zintrasync::WorkerGroup group(zintrasync::Context::Background());
    const bool is_child = forker::IsChild();
    if (is_child && Exists(flags_.root + "/fail-successor")) {
      return absl::InternalError("successor told to fail");
    }
    std::unique_ptr<forker::Forker> f = forker::Forker::NewForker(
        group.ctx(), flags_.restart_timeout, this, flags_.root, &log, &psm);
    // Workers use the Forker: on every way out they are stopped and joined before it goes.
    struct StopWorkers {
      zintrasync::WorkerGroup& group;
      ~StopWorkers() {
        group.Cancel();
        group.Wait().IgnoreError();
      }
    } stop_workers{group};

    tcp_ = f->GetListener(flags_.tcp);
    uds_ = f->GetListener(flags_.unix_path);
    if (tcp_ == nullptr) {
      auto l = forker::Listener::Listen(flags_.tcp);
      if (!l.ok()) return l.status();
      tcp_ = *std::move(l);
    }
    if (uds_ == nullptr) {
      auto l = forker::Listener::Listen(flags_.unix_path);
      if (!l.ok()) return l.status();
      uds_ = *std::move(l);
    }
    for (forker::Listener* l : {tcp_.get(), uds_.get()}) {
      group.Go([l](const zintrasync::ContextPtr& ctx) { return Serve(ctx, l); });
    }
    group.Go([&f](const zintrasync::ContextPtr&) { return f->Run(); });

    if (is_child && Exists(flags_.root + "/hang-successor")) {
      std::ofstream(flags_.root + "/hanging." + std::to_string(getpid())) << "";
      for (;;) pause();  // until killed
    }
    if (is_child) {
      if (absl::Status st = f->StopParent(); !st.ok()) return st;
      // The predecessor no longer needs the socket file; it is ours to remove now.
      uds_->SetUnlinkOnClose(true);
    }
    psm.UpdateState(state::State::kRunning);
    std::ofstream(flags_.root + "/ready." + std::to_string(getpid())) << tcp_->port() << "\n";
    log.Info("harness running", {{"pid", getpid()}});
    absl::Status st = group.Wait();
    tcp_.reset();
    uds_.reset();
    return st;
  }

 private:
  // Answers every connection with the pid until the context ends, then closes the listener.
  static absl::Status Serve(const zintrasync::ContextPtr& ctx, forker::Listener* l) {
    auto reg = ctx->OnCancel([l] { l->Close(); });
    const std::string answer = std::to_string(getpid()) + "\n";
    for (;;) {
      absl::StatusOr<int> conn = l->Accept();
      if (!conn.ok()) return absl::OkStatus();
      ssize_t n = write(*conn, answer.data(), answer.size());
      (void)n;
      close(*conn);
    }
  }

  const Flags flags_;
  std::unique_ptr<forker::Listener> tcp_;
  std::unique_ptr<forker::Listener> uds_;
};

int Main(const std::vector<std::string>& args) {
  Flags flags;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--root") flags.root = args[i + 1];
    if (args[i] == "--tcp") flags.tcp = args[i + 1];
    if (args[i] == "--unix") flags.unix_path = args[i + 1];
    if (args[i] == "--restart-timeout") flags.restart_timeout = std::stoll(args[i + 1]);
  }
  Harness h(flags);
  absl::Status st = h.Run();
  if (st.ok() || utils::IsSignalExit(st)) {
    logger::StderrLogger().Info("harness exit by signal", {{"pid", getpid()}});
    return 0;
  }
  logger::StderrLogger().Error("harness exit with error", {{"error", st}});
  return 1;
}

}  // namespace
}  // namespace zintra::harness

int main(int argc, char** argv, char** envp) {
  zintra::forker::BlockSignals();
  signal(SIGPIPE, SIG_IGN);
  zintra::state::InitProcTitle(argc, argv, envp);
  return zintra::harness::Main(zintra::state::ProcArgs());
}
