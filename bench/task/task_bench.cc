// Shell task costs, each beside a baseline measured in the same run:
//
//  1. overhead: `true` through RunModule (argument parsing, account lookups, pipes, the poll
//     loop) against a bare posix_spawn of /bin/sh -c true and waitpid from this program;
//     target ratio <= 1.5.
//  2. large output: a command writing 1 GiB to standard output through RunModule with the
//     default 16 MiB cap, against the same command writing to /dev/null; targets: the peak
//     resident memory grows by less than the cap + 32 MiB, and the time ratio is <= 2.
//
// Usage: bench_task [runs] (default 1000 for the overhead measure).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "agent/manager/task/module/modules.h"
#include "lib/logger/logger.h"

extern char** environ;

namespace zintra::module {
namespace {

class NullSink : public logger::Sink {
 public:
  absl::Status Write(std::string_view) override { return absl::OkStatus(); }
};

class NoCopier : public FileCopier {
 public:
  absl::Status Copy(const zintrasync::ContextPtr&, const CopyRequest&) override {
    return absl::UnimplementedError("no copy in this benchmark");
  }
};

remote::TaskRequest Shell(const std::string& cmd) {
  remote::TaskRequest req;
  req.set_module("shell");
  (*req.mutable_args())["cmd"] = cmd;
  return req;
}

bool RunTask(Modules& m, const remote::TaskRequest& req, remote::TaskResult* out = nullptr) {
  absl::StatusOr<remote::TaskResult> res = m.RunModule(zintrasync::Context::Background(), req);
  if (!res.ok() || res->rc() != 0) {
    std::fprintf(stderr, "task failed: %s\n",
                 res.ok() ? res->err().c_str() : std::string(res.status().message()).c_str());
    return false;
  }
  if (out) *out = *std::move(res);
  return true;
}

bool BareSpawn(char* const* envp) {
  static char sh[] = "/bin/sh";
  static char c[] = "-c";
  static char cmd[] = "true";
  char* argv[] = {sh, c, cmd, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, sh, nullptr, nullptr, argv, envp) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The cheapest consumer of a command's output: its stdout on a pipe that this program
// splices to /dev/null, nothing kept. What the command pays for writing into any pipe.
bool BarePipe(const char* cmd, char* const* envp) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  char sh[] = "/bin/sh";
  char c[] = "-c";
  std::string command = cmd;
  char* argv[] = {sh, c, command.data(), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, sh, &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) return false;
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  while (splice(p[0], nullptr, devnull, nullptr, 1 << 20, SPLICE_F_MOVE) > 0) {
  }
  close(devnull);
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Peak resident set size of this process in KiB (VmHWM).
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Sets the peak back to the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  logger::Logger log(std::make_shared<NullSink>(), false);
  NoCopier copier;
  Settings settings;
  settings.env = GetTaskEnv();
  Modules modules(settings, copier, log, utils::RealClock::Get());
  std::vector<char*> envp;
  for (const std::string& e : settings.env.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // 1. Overhead, alternating blocks so that drift hits both sides alike.
  const remote::TaskRequest t = Shell("true");
  for (int i = 0; i < 20; ++i) {
    if (!RunTask(modules, t) || !BareSpawn(envp.data())) return 1;
  }
  absl::Duration module_time, bare_time;
  const int block = 100;
  for (int done = 0; done < runs; done += block) {
    const int n = std::min(block, runs - done);
    absl::Time s = absl::Now();
    for (int i = 0; i < n; ++i) {
      if (!RunTask(modules, t)) return 1;
    }
    module_time += absl::Now() - s;
    s = absl::Now();
    for (int i = 0; i < n; ++i) {
      if (!BareSpawn(envp.data())) return 1;
    }
    bare_time += absl::Now() - s;
  }
  const double ratio1 = absl::FDivDuration(module_time, bare_time);
  std::printf("shell overhead: %d x RunModule(true) %.1f us each, bare posix_spawn %.1f us each\n",
              runs, absl::ToDoubleMicroseconds(module_time) / runs,
              absl::ToDoubleMicroseconds(bare_time) / runs);
  std::printf("  ratio %.2f (target <= 1.5): %s\n", ratio1, ratio1 <= 1.5 ? "met" : "NOT met");

  // 2. One GiB of output.
  const remote::TaskRequest to_null = Shell("head -c 1073741824 /dev/zero >/dev/null");
  const remote::TaskRequest captured = Shell("head -c 1073741824 /dev/zero");
  absl::Duration null_time = absl::InfiniteDuration(), capped_time = absl::InfiniteDuration();
  absl::Duration pipe_time = absl::InfiniteDuration();
  long growth_kib = 0;
  size_t kept = 0;
  for (int round = 0; round < 3; ++round) {
    absl::Time s = absl::Now();
    if (!RunTask(modules, to_null)) return 1;
    null_time = std::min(null_time, absl::Now() - s);

    s = absl::Now();
    if (!BarePipe("head -c 1073741824 /dev/zero", envp.data())) return 1;
    pipe_time = std::min(pipe_time, absl::Now() - s);

    ResetPeak();
    const long before = PeakKiB();
    remote::TaskResult res;
    s = absl::Now();
    if (!RunTask(modules, captured, &res)) return 1;
    capped_time = std::min(capped_time, absl::Now() - s);
    growth_kib = std::max(growth_kib, PeakKiB() - before);
    kept = res.out().size();
  }
  const double cap_mib = static_cast<double>(settings.max_output_size) / (1 << 20);
  const double growth_mib = growth_kib / 1024.0;
  const double ratio2 = absl::FDivDuration(capped_time, null_time);
  std::printf("1 GiB output: captured %.2f s, to /dev/null %.2f s (best of 3), kept %zu bytes\n",
              absl::ToDoubleSeconds(capped_time), absl::ToDoubleSeconds(null_time), kept);
  std::printf("  peak RSS growth %.1f MiB (target < cap %.0f + 32 MiB): %s\n", growth_mib, cap_mib,
              growth_mib < cap_mib + 32 ? "met" : "NOT met");
  std::printf("  time ratio %.2f (target <= 2): %s\n", ratio2, ratio2 <= 2 ? "met" : "NOT met");
  std::printf("  floor: the same command into a bare spliced pipe %.2f s; captured / floor %.2f\n",
              absl::ToDoubleSeconds(pipe_time), absl::FDivDuration(capped_time, pipe_time));
  return 0;
}

}  // namespace
}  // namespace zintra::module

int main(int argc, char** argv) { return zintra::module::Main(argc, argv); }
