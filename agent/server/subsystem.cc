#include "agent/server/subsystem.h"

#include <optional>
#include <string>
#include <utility>

namespace zintra::server {
namespace {

// "task manager" -> "task-mgr", "local server" -> "local-srv": short enough for the kernel's
// 15 bytes of thread name.
std::string WorkerName(const std::string& subsystem) {
  std::string out;
  for (size_t i = 0; i < subsystem.size();) {
    if (subsystem.compare(i, 8, " manager") == 0) {
      out += "-mgr";
      i += 8;
    } else if (subsystem.compare(i, 7, " server") == 0) {
      out += "-srv";
      i += 7;
    } else {
      out += subsystem[i] == ' ' ? '-' : subsystem[i];
      ++i;
    }
  }
  return out;
}

}  // namespace

void RunFrame::RequestStop(absl::Status why) {
  {
    absl::MutexLock l(&mu_);
    if (stop_requested_) return;
    stop_requested_ = true;
    stop_reason_ = std::move(why);
  }
  group_.Cancel();
}

absl::Status RunFrame::Run(std::vector<Subsystem> subsystems) {
  size_t started = 0;  // subsystems whose init succeeded
  absl::Status result;
  // The last worker runs on this thread once the inits after it are done, instead of this
  // thread only waiting for the others.
  size_t last_run = subsystems.size();
  for (size_t i = 0; i < subsystems.size(); ++i) {
    if (subsystems[i].run) last_run = i;
  }
  std::function<absl::Status(const zintrasync::ContextPtr&)> here;
  for (Subsystem& s : subsystems) {
    // A failed worker or a stop request ends the start-up before the next init.
    if (group_.ctx()->IsDone()) break;
    if (s.init) {
      if (absl::Status st = s.init(); !st.ok()) {
        result = std::move(st);
        break;
      }
    }
    if (s.run && started == last_run) {
      here = std::move(s.run);
    } else if (s.run) {
      group_.Go(WorkerName(s.name), std::move(s.run));
    }
    ++started;
  }
  if (started < subsystems.size()) group_.Cancel();
  // A run that ended early still gives `here` its turn: it sees the cancelled run context.
  absl::Status workers = here ? group_.RunAndWait(here) : group_.Wait();
  if (result.ok()) result = std::move(workers);
  {
    absl::MutexLock l(&mu_);
    if (stop_requested_) result = stop_reason_;
  }
  while (started > 0) {
    Subsystem& s = subsystems[--started];
    if (s.stop) s.stop();
  }
  return result;
}

}  // namespace zintra::server
