#include "tools/fleetsim/system.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

extern char** environ;

namespace zintra::fleetsim {
namespace {

std::string Errno() { return std::strerror(errno); }

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The first of `names` that exists in `dir`.
absl::StatusOr<std::string> FindIn(const std::string& dir,
                                   std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string p = absl::StrCat(dir, "/", n);
    if (Exists(p)) return p;
  }
  std::string want;
  for (const char* n : names) absl::StrAppend(&want, want.empty() ? "" : " or ", n);
  return absl::NotFoundError(absl::StrCat("no ", want, " in ", dir));
}

}  // namespace

absl::StatusOr<ProcSample> ParseProcStatus(const std::string& text) {
  ProcSample s;
  bool rss = false;
  bool threads = false;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    absl::string_view rest = line;
    if (absl::ConsumePrefix(&rest, "VmRSS:")) {
      rest = absl::StripAsciiWhitespace(rest);
      if (!absl::ConsumeSuffix(&rest, "kB")) return absl::DataLossError("VmRSS without kB");
      rss = absl::SimpleAtoi(absl::StripAsciiWhitespace(rest), &s.rss_kb);
      if (!rss) return absl::DataLossError(absl::StrCat("bad VmRSS: ", line));
    } else if (absl::ConsumePrefix(&rest, "Threads:")) {
      threads = absl::SimpleAtoi(absl::StripAsciiWhitespace(rest), &s.threads);
      if (!threads) return absl::DataLossError(absl::StrCat("bad Threads: ", line));
    }
  }
  if (!rss || !threads) return absl::DataLossError("no VmRSS or Threads line");
  return s;
}

absl::StatusOr<ProcSample> ReadProcStatus(int pid) {
  const std::string path =
      pid == 0 ? std::string("/proc/self/status") : absl::StrCat("/proc/", pid, "/status");
  std::ifstream in(path);
  if (!in) return absl::NotFoundError(absl::StrCat("open ", path, " fail: ", Errno()));
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = ParseProcStatus(ss.str());
  if (!s.ok()) return absl::DataLossError(absl::StrCat(path, ": ", s.status().message()));
  return s;
}

absl::Status RaiseFdLimit(int need) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return absl::InternalError(absl::StrCat("getrlimit fail: ", Errno()));
  }
  const rlim_t want = static_cast<rlim_t>(need);
  if (rl.rlim_cur >= want) return absl::OkStatus();
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
    return absl::ResourceExhaustedError(
        absl::StrCat("RLIMIT_NOFILE hard limit ", rl.rlim_max, " is below the ", need,
                     " descriptors this run needs (raise it with ulimit -Hn)"));
  }
  rl.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return absl::InternalError(absl::StrCat("setrlimit fail: ", Errno()));
  }
  return absl::OkStatus();
}

absl::StatusOr<CertSet> LoadCertDir(const std::string& dir) {
  CertSet c;
  auto ca = FindIn(dir, {"ca.pem", "ca.crt"});
  if (!ca.ok()) return ca.status();
  auto cert = FindIn(dir, {"agent.pem", "agent.crt"});
  if (!cert.ok()) return cert.status();
  auto key = FindIn(dir, {"agent.key"});
  if (!key.ok()) return key.status();
  c.ca = *ca;
  c.cert = *cert;
  c.key = *key;
  if (auto p = FindIn(dir, {"proxy.pem", "proxy.crt"}); p.ok()) c.proxy_cert = *p;
  if (auto p = FindIn(dir, {"proxy.key"}); p.ok()) c.proxy_key = *p;
  return c;
}

absl::StatusOr<CertSet> MakeCerts(const std::string& script, const std::string& dir) {
  if (!Exists(script)) return absl::NotFoundError(absl::StrCat("no certificate script ", script));
  std::string bash = "bash";
  std::string s = script;
  std::string d = dir;
  std::vector<char*> argv = {bash.data(), s.data(), d.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    return absl::InternalError(absl::StrCat("run ", script, " fail: ", std::strerror(rc)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return absl::InternalError(absl::StrCat("waitpid fail: ", Errno()));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return absl::InternalError(absl::StrCat(script, " ", dir, " failed (status ", status, ")"));
  }
  return LoadCertDir(dir);
}

absl::StatusOr<std::string> MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      absl::StrCat(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "/fleetsim-certs-XXXXXX");
  if (mkdtemp(templ.data()) == nullptr) {
    return absl::InternalError(absl::StrCat("mkdtemp ", templ, " fail: ", Errno()));
  }
  return templ;
}

}  // namespace zintra::fleetsim
