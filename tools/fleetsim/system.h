// The operating-system side of fleetsim: sampling a process's memory and threads from /proc,
// raising the descriptor limit for a large fleet, and the client certificate set every child
// presents (read from a directory, or made fresh by the test certificate script).
//
// Stateless and thread-safe.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "tools/fleetsim/stats.h"

namespace zintra::fleetsim {

// VmRSS and Threads of /proc/<pid>/status (pid 0: this process).
absl::StatusOr<ProcSample> ReadProcStatus(int pid);
// The same from the text of such a file.
absl::StatusOr<ProcSample> ParseProcStatus(const std::string& text);

// Raises the soft RLIMIT_NOFILE so that `need` descriptors fit (up to the hard limit); fails
// when the hard limit is too low.
absl::Status RaiseFdLimit(int need);

// What a child presents and trusts.
struct CertSet {
  std::string ca;    // CA that must have issued the target's certificate
  std::string cert;  // the client certificate
  std::string key;
  // Only for a set made by MakeCerts: what the proxy under test must be configured with.
  std::string proxy_cert;
  std::string proxy_key;
};

// ca.pem (or ca.crt), agent.pem (or agent.crt) and agent.key in `dir`; proxy.crt/proxy.key
// are filled in when present.
absl::StatusOr<CertSet> LoadCertDir(const std::string& dir);

// Runs `script <dir>` (the test certificate script) and loads the set it made.
absl::StatusOr<CertSet> MakeCerts(const std::string& script, const std::string& dir);

// A fresh private directory under $TMPDIR (or /tmp), kept after the run so that the proxy
// under test can go on using the certificates made in it.
absl::StatusOr<std::string> MakeTempDir();

}  // namespace zintra::fleetsim
