// Pid file, daemon mode, and starting a fresh copy of this program (shared with the hot
// restart).
//
// Daemon mode: the launcher starts a copy of itself with ZINTRA_DAEMON=yes in its environment,
// no standard input and both output streams appended to "stderr.log" in the root directory,
// and exits; the copy, seeing the variable, carries on. The launcher does not wait for the
// copy nor detach it from its terminal or process group.
//
// Thread-safe: no shared state; StartCopy may run on any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace zintra::daemonize {

inline constexpr char kDaemonEnv[] = "ZINTRA_DAEMON";
inline constexpr char kStderrLog[] = "stderr.log";

// Writes this process's id (decimal, no newline) to `path`. An empty path writes nothing.
// The path must end with ".pid" and be absolute; missing directories are created (0755);
// the file is created 0666 (before umask) and truncated. The file is neither locked nor
// removed at exit.
absl::Status CreatePidFile(const std::string& path);
// Same with a given process id (tests).
absl::Status CreatePidFile(const std::string& path, pid_t pid);

// Opens "<root_dir>/stderr.log" for appending (created 0644); close-on-exec. The caller owns
// the descriptor.
absl::StatusOr<int> OpenStderrLog(const std::string& root_dir);

// Starts `args` (args[0] is the program: a path, or a name looked up in PATH) as a new
// process: environment `env` ("KEY=value" entries), standard input from /dev/null, standard
// output and error on `out_fd`, `inherit_fds` open as descriptors 3, 4, ... in order, every
// other descriptor closed, signal mask and dispositions reset to the defaults. The caller
// keeps its own descriptors. Returns the child's pid.
absl::StatusOr<pid_t> StartCopy(const std::vector<std::string>& args,
                                const std::vector<std::string>& env, int out_fd,
                                const std::vector<int>& inherit_fds = {});

// This process's environment with `key` set to `value` (any earlier entries for it dropped).
std::vector<std::string> EnvWith(const std::string& key, const std::string& value);

// In the daemon copy (ZINTRA_DAEMON is exactly "yes"): nullopt, nothing done. Otherwise starts
// the daemon copy of `args` (defaults to the program's own arguments, state::ProcArgs()) and
// returns its pid; the caller then exits with status 0.
absl::StatusOr<std::optional<pid_t>> Daemonize(const std::string& root_dir);
absl::StatusOr<std::optional<pid_t>> Daemonize(const std::string& root_dir,
                                               const std::vector<std::string>& args);

}  // namespace zintra::daemonize
