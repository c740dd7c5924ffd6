// RunProcess: starts a program with posix_spawn and waits for it, capturing its output.
//
// The child gets a process group of its own (its group id is its pid), the null device as
// standard input, two pipes as standard output and standard error, the given environment and
// working directory, default signal dispositions, an empty signal mask and no other inherited
// descriptor. RunProcess returns once the process has exited and both pipes have reached end
// of file, which is later than the exit when a background child keeps them open.
//
// When `ctx` ends first (cancelled or past its deadline), the process and then its whole
// process group get SIGKILL; RunProcess then waits for the exit and drains the pipes for at
// most `kill_grace` (a child that left the group may hold them open for ever) before it closes
// them and returns.
//
// Each stream keeps at most `max_output` bytes; what comes beyond is read and discarded (so the
// program never blocks on a full pipe) and the kept text ends with a marker line that says how
// many bytes were dropped.
//
// No thread is started: one poll loop watches both pipes, the process (a pidfd) and the
// context. Thread-safe: concurrent calls are independent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "lib/zintrasync/context.h"

namespace zintra::module {

struct ProcessSpec {
  std::string program;            // absolute path; also argv[0]
  std::vector<std::string> args;  // argv[1...]
  std::vector<std::string> env;   // the whole environment, "name=value" entries
  std::string dir;                // working directory; empty: the agent's own
  size_t max_output = 0;          // bytes kept per stream; 0: no bound
  absl::Duration kill_grace = absl::Seconds(2);
  // Called on the calling thread just before the kill, with the pid and the context's error.
  std::function<void(pid_t, const absl::Status&)> on_kill;
};

struct ProcessOutcome {
  enum class End { kExited, kSignaled, kWaitFailed };
  End end = End::kWaitFailed;
  int code = 0;         // exit code (kExited) or signal number (kSignaled)
  bool killed = false;  // the context ended and the process group got SIGKILL
  std::string out;
  std::string err;
};

// The marker line that ends a stream cut after `limit` bytes with `dropped` bytes discarded.
std::string DroppedMarker(size_t dropped, size_t limit);

// Runs `spec` to its end. The error is a start failure (the program could not be spawned, or
// `ctx` had already ended); everything after a successful start is in the outcome.
absl::StatusOr<ProcessOutcome> RunProcess(const zintrasync::ContextPtr& ctx,
                                          const ProcessSpec& spec);

}  // namespace zintra::module
