// Process state (INIT, RUNNING, RESTARTING, STOPPING) and its mirror in the process title.
//
// The title, as process listings show it, is the program's arguments joined with single
// spaces; after each state change it gains " (STATE)", for example
// "/opt/agent/bin/zintra-agent -d (RUNNING)". Once STOPPING, the state never changes again,
// and the stopping event fires on entering it.
//
// InitProcTitle() must be the first thing main() does: it records the arguments (the title
// overwrites the memory argv points into, so later code reads ProcArgs() instead of argv) and
// prepares the title area.
//
// ProcessStateManager is thread-safe; a change and its title update are one step.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/zintrasync/event.h"
#include "lib/zintrasync/signal.h"

namespace zintra::state {

enum class State : int { kInit = 0, kRunning = 1, kRestarting = 2, kStopping = 3 };

// "INIT", "RUNNING", "RESTARTING", "STOPPING"; "Invalid-State" for any other value.
std::string StateName(State s);

// Records argv and prepares setproctitle; sets the title to the arguments joined. Call once,
// from main(), before any thread starts.
void InitProcTitle(int argc, char** argv, char** envp);
// The arguments recorded by InitProcTitle (empty before).
const std::vector<std::string>& ProcArgs();
// Sets the whole process title (no program-name prefix). No effect before InitProcTitle.
void SetProcTitle(const std::string& title);

class ProcessStateManager {
 public:
  using TitleSetter = std::function<void(const std::string&)>;

  // `args` make the title; `set_title` writes it (tests pass their own recorder).
  explicit ProcessStateManager(std::vector<std::string> args, TitleSetter set_title = SetProcTitle);
  ProcessStateManager(const ProcessStateManager&) = delete;
  ProcessStateManager& operator=(const ProcessStateManager&) = delete;

  // Changes the state when `s` differs from the current one and the current one is not
  // STOPPING; then updates the title and, for STOPPING, fires the stopping event.
  void UpdateState(State s);
  State GetState() const;
  // Ready once the state is STOPPING.
  const zintrasync::Signal& NotifyStopping() const { return stopping_.Done(); }
  bool Stopping() const { return stopping_.HasFired(); }

 private:
  const std::string base_title_;
  const TitleSetter set_title_;
  mutable absl::Mutex lock_;
  State state_ ABSL_GUARDED_BY(lock_) = State::kInit;
  zintrasync::Event stopping_;
};

}  // namespace zintra::state
