/*
 * Writes pid files and starts new processes through posix_spawn. Daemonize uses an environment
 * variable to tell whether it already runs in the copy; if not, it opens the log, builds the
 * copy's environment with EnvWith and hands both to StartCopy. StartCopy prepares descriptors,
 * signals, arguments and environment before any child exists, so an error in preparation leaves no
 * process behind. No state is kept between calls, and failures come back as statuses.
 */
#include "lib/daemonize/daemonize.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "lib/state/state.h"

extern char** environ;

namespace zintra::daemonize {
namespace {

// The text is copied into a string at once, since a later strerror call may overwrite the buffer.
std::string ErrText(int err) { return strerror(err); }

// Closes the descriptors it holds on every way out.
struct FdList {
  std::vector<int> fds;
  ~FdList() {
    for (int fd : fds) close(fd);
  }
};

absl::Status WritePid(int fd, pid_t pid) {
  std::string text = std::to_string(pid);
  const char* p = text.data();
  size_t left = text.size();
  // write may take fewer bytes than asked. If only 1 byte of "4242" goes out, p moves by 1 and the
  // loop goes on with the 3 left.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      // An interrupted write has written nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return absl::ErrnoToStatus(errno, "write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

// Creates `dir` and its missing parents with `mode` (before umask), like `mkdir -p`.
absl::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  // An existing directory ends the recursion. stat follows links, so a link to a directory counts
  // as one.
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return absl::FailedPreconditionError(absl::StrCat("mkdir ", dir, ": not a directory"));
  }
  size_t slash = dir.find_last_of('/');
  // With slash at 0, as in "/a", the parent is the root and needs no call. For "/a/b/c" with only
  // "/a" present, the calls go down to "/a", then "/a/b" and "/a/b/c" are made on the way back.
  if (slash != std::string::npos && slash > 0) {
    absl::Status parent = MkdirAll(dir.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return absl::InternalError(absl::StrCat("mkdir ", dir, ": ", ErrText(errno)));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CreatePidFile(const std::string& path) { return CreatePidFile(path, getpid()); }

absl::Status CreatePidFile(const std::string& path, pid_t pid) {
  if (path.empty()) return absl::OkStatus();
  if (!absl::EndsWith(path, ".pid")) {
    return absl::InvalidArgumentError("pidPath must ends with '.pid'");
  }
  // The suffix check has passed, so path has at least four characters and path[0] exists.
  if (path[0] != '/') return absl::InvalidArgumentError("pidPath must be absolute");

  std::string dir = std::filesystem::path(path).parent_path().string();
  if (absl::Status st = MkdirAll(dir, 0755); !st.ok()) {
    return absl::InternalError(absl::StrCat("create pid dir fail: ", st.message()));
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return absl::InternalError(
        absl::StrCat("can't create PID file: open ", path, ": ", ErrText(errno)));
  }
  absl::Status st = WritePid(fd, pid);
  // close runs even after a failed write, so the descriptor is released either way. Its own error
  // counts only if the write succeeded, which keeps the first cause in the message.
  if (close(fd) != 0 && st.ok()) st = absl::ErrnoToStatus(errno, "close");
  if (!st.ok()) {
    return absl::InternalError(
        absl::StrCat("can't write PID information on ", path, ": ", st.message()));
  }
  return absl::OkStatus();
}

absl::StatusOr<int> OpenStderrLog(const std::string& root_dir) {
  std::string path = (std::filesystem::path(root_dir) / kStderrLog).string();
  // With O_APPEND each write lands at the current end of the file, so processes from separate
  // launches do not overwrite each other's output.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return absl::InternalError(absl::StrCat("open ", path, ": ", ErrText(errno)));
  }
  return fd;
}

std::vector<std::string> EnvWith(const std::string& key, const std::string& value) {
  std::vector<std::string> env;
  // The "=" belongs to the prefix so that only the exact key matches: dropping "X" must leave
  // "XY=1" in place.
  const std::string prefix = key + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!absl::StartsWith(*e, prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

absl::StatusOr<pid_t> StartCopy(const std::vector<std::string>& args,
                                const std::vector<std::string>& env, int out_fd,
                                const std::vector<int>& inherit_fds) {
  if (args.empty()) return absl::InvalidArgumentError("start process: no program");
  // The lowest descriptor number the child does not use. With two inherited descriptors it is 5:
  // they become 3 and 4, and everything from 5 up is closed.
  const int first_free = 3 + static_cast<int>(inherit_fds.size());

  // The child's dup2 steps run in order; a source numbered inside 3..first_free-1 could be
  // overwritten by an earlier step. Copies above that range cannot.
  FdList moved;
  for (int fd : inherit_fds) {
    // Returns the lowest free number at or above first_free. The copy is close-on-exec, but dup2
    // clears that flag on its target, so 3, 4, ... stay open in the new program.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (high < 0) return absl::ErrnoToStatus(errno, absl::StrCat("dup fd ", fd));
    moved.fds.push_back(high);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // These calls return an error number instead of setting errno. Once rc is nonzero the remaining
  // steps are skipped, and the check below reports that first error.
  int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  for (size_t i = 0; rc == 0 && i < moved.fds.size(); ++i) {
    rc = posix_spawn_file_actions_adddup2(&fa, moved.fds[i], 3 + static_cast<int>(i));
  }
  // This must be the last file action: the moved copies sit at first_free and above, and closing
  // them earlier would remove the sources of the dup2 steps.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, first_free);

  // The agent blocks its handled signals and ignores SIGPIPE; the copy starts clean.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set are ignored by posix_spawn unless these flags are set.
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return absl::ErrnoToStatus(rc, "prepare process start");

  std::vector<char*> argv;
  // posix_spawn wants char* entries but does not change the strings. The pointers refer into args
  // and env, which outlive the call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A bare program name is looked up in PATH, as the shell that started us did.
  if (args[0].find('/') == std::string::npos) {
    rc = posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  } else {
    rc = posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  }
  if (rc != 0) {
    // rc also carries a failed exec, such as a program that does not exist, so the caller learns
    // of it here and gets no pid.
    return absl::Status(absl::ErrnoToStatusCode(rc),
                        absl::StrCat("fork/exec ", args[0], ": ", ErrText(rc)));
  }
  return pid;
}

absl::StatusOr<std::optional<pid_t>> Daemonize(const std::string& root_dir) {
  return Daemonize(root_dir, state::ProcArgs());
}

absl::StatusOr<std::optional<pid_t>> Daemonize(const std::string& root_dir,
                                               const std::vector<std::string>& args) {
  const char* flag = getenv(kDaemonEnv);
  // Returning before the log is opened means the copy touches no file here and cannot start a
  // further copy.
  if (flag != nullptr && std::string_view(flag) == "yes") return std::optional<pid_t>();

  absl::StatusOr<int> out = OpenStderrLog(root_dir);
  if (!out.ok()) return out.status();
  absl::StatusOr<pid_t> pid = StartCopy(args, EnvWith(kDaemonEnv, "yes"), *out);
  // Closed before the result is checked, so success and failure both release it. A started child
  // has its own duplicates as descriptors 1 and 2.
  close(*out);
  if (!pid.ok()) return pid.status();
  return std::optional<pid_t>(*pid);
}

}  // namespace zintra::daemonize
