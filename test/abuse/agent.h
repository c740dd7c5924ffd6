// The built agent as the abuse tests attack it: a process of its own on a loopback port of the
// system's choosing (no upstream reachable, core.shutdown_timeout kShutdownTimeout), measured
// from outside through /proc (resident set, open descriptors), and a Watcher: the other
// client, which keeps asking the agent while an attack runs and records how it was answered.
//
// Memory bounds: the agent's resident set (VmRSS); absolute in a plain build, scaled under ASan
// (see PeakBound), where the quarantine is also kept small through ASAN_OPTIONS.
//
// Not thread-safe, except Watcher::calls(), which may be read while the Watcher runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "pb/local/status.grpc.pb.h"
#include "test/util/temp_dir.h"

namespace zintra::abuse {

inline constexpr int64_t kMiB = 1 << 20;
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAsan = true;
#else
inline constexpr bool kAsan = false;
#endif
#else
inline constexpr bool kAsan = false;
#endif

// Resident-set bounds during and after an attack. Under ASan the agent starts at about 200 MiB
// (shadow memory) and every heap block costs several times its size (redzones, quarantine,
// allocator caches that are not given back), so there the bounds are four times as large and
// count above the resident set before the attack.
inline int64_t PeakBound(int64_t base) { return kAsan ? base + 4 * 256 * kMiB : 256 * kMiB; }
inline int64_t AfterBound(int64_t base) { return kAsan ? base + 4 * 64 * kMiB : 64 * kMiB; }

// How long another client may wait for an answer during an attack.
inline constexpr absl::Duration kLatencyBound = absl::Milliseconds(100);
inline constexpr int kShutdownTimeout = 2;  // core.shutdown_timeout of the agent, seconds

// VmRSS of `pid` in bytes, 0 when unreadable.
int64_t Rss(pid_t pid);
// Open descriptors of `pid`, -1 when unreadable.
int Fds(pid_t pid);

// Raises this process's soft descriptor limit to at least `n` (the agent inherits it); false
// when the hard limit is lower.
bool RaiseFdLimit(int n);

class AgentProcess {
 public:
  AgentProcess() = default;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();  // SIGKILL if still running

  // Starts the agent and waits until it answers on its local port. `extra_conf`: YAML sections
  // other than core, upstream and rpc, appended to the configuration.
  absl::Status Start(const std::string& extra_conf = "");

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string address() const;
  // The agent's own output so far.
  std::string Output() const;

  // SIGTERM; how long the agent took to exit (infinite when it did not within 10 s more than
  // its shutdown time).
  absl::Duration Stop();

 private:
  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
  pid_t pid_ = -1;
  int port_ = 0;
};

// Samples the agent's resident set and descriptors and asks it in a loop, alternately
// GetVersion over one gRPC channel and GET /version over HTTP/1.1 on a new connection each
// time (or GetVersion only), keeping the worst of each.
class Watcher {
 public:
  // `http`: false asks over gRPC only.
  Watcher(pid_t pid, int port, bool http = true);
  ~Watcher() { Stop(); }

  // One gRPC call; its latency, or infinite when it failed.
  absl::Duration Call();
  // One HTTP request on a new connection; the same.
  absl::Duration Get();

  void Start();
  // Ends the calls and sampling; the accessors below are valid after it.
  void Stop();
  // From now on (once an attack is in place), calls count towards slow() and worst(); those
  // begun earlier count only when they fail. Until called, every call counts.
  void CountFromNow();

  int64_t peak_rss() const { return peak_rss_; }
  int peak_fds() const { return peak_fds_; }
  absl::Duration worst() const { return worst_; }
  int calls() const { return calls_.load(); }  // may be read while the Watcher runs
  int failed() const { return failed_; }
  int slow() const { return slow_; }
  // "N calls, F failed, S slow, worst W", then the first slow or failed calls (what, when).
  std::string Summary() const;

 private:
  const pid_t pid_;
  const int port_;
  const bool http_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::local::Status::Stub> stub_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> count_from_{0};  // absl::ToUnixNanos of CountFromNow()
  std::thread sampler_;
  std::thread caller_;
  struct Sample {
    absl::Time start;
    absl::Duration took;  // infinite: failed
    bool http;
  };
  std::vector<Sample> samples_;  // the caller's, until Stop()
  int64_t peak_rss_ = 0;
  int peak_fds_ = 0;
  absl::Duration worst_ = absl::ZeroDuration();
  std::atomic<int> calls_{0};
  int failed_ = 0;
  int slow_ = 0;  // calls that took kLatencyBound or longer
  std::string slow_calls_;
};

}  // namespace zintra::abuse
