/*
 * Keeps a process's state and shows it in the process title. InitProcTitle() copies the arguments
 * and enables title writing; ProcessStateManager then appends the state's name to its base title
 * on each accepted change and fires an event on stopping.
 */
#include "lib/state/state.h"

#include <bsd/unistd.h>

#include <utility>

#include "absl/strings/str_join.h"

namespace zintra::state {
namespace {

// Allocated once and not destroyed, so references from ProcArgs() stay valid during exit.
std::vector<std::string>& Args() {
  static auto* args = new std::vector<std::string>();
  return *args;
}

bool& TitleReady() {
  static bool ready = false;
  return ready;
}

}  // namespace

std::string StateName(State s) {
  switch (s) {
    case State::kInit:
      return "INIT";
    case State::kRunning:
      return "RUNNING";
    case State::kRestarting:
      return "RESTARTING";
    case State::kStopping:
      return "STOPPING";
  }
  return "Invalid-State";
}

void InitProcTitle(int argc, char** argv, char** envp) {
  std::vector<std::string>& args = Args();
  args.clear();
  // Copy before setproctitle_init(), which takes over the memory argv points into.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  setproctitle_init(argc, argv, envp);
  TitleReady() = true;
  SetProcTitle(absl::StrJoin(args, " "));
}

const std::vector<std::string>& ProcArgs() { return Args(); }

void SetProcTitle(const std::string& title) {
  if (!TitleReady()) return;
  // A leading "-" tells setproctitle not to prefix the program name.
  setproctitle("-%s", title.c_str());
}

ProcessStateManager::ProcessStateManager(std::vector<std::string> args, TitleSetter set_title)
    : base_title_(absl::StrJoin(args, " ")), set_title_(std::move(set_title)) {}

void ProcessStateManager::UpdateState(State s) {
  // Held through the title update so that titles appear in the order of the states. The setter
  // must therefore not call UpdateState() or GetState(), as the mutex is not reentrant.
  absl::MutexLock lock(&lock_);
  if (s == state_ || state_ == State::kStopping) return;
  state_ = s;
  if (set_title_) set_title_(base_title_ + " (" + StateName(s) + ")");
  if (s == State::kStopping) stopping_.Fire();
}

State ProcessStateManager::GetState() const {
  absl::ReaderMutexLock lock(&lock_);
  return state_;
}

}  // namespace zintra::state
