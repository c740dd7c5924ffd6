#include "test/abuse/agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "grpcpp/create_channel.h"
#include "lib/daemonize/daemonize.h"
#include "test/e2e/process/process_util.h"
#include "test/util/http_client.h"

namespace zintra::abuse {

int64_t Rss(pid_t pid) {
  std::string status = e2e::ReadFile(absl::StrCat("/proc/", pid, "/status"));
  for (absl::string_view line : absl::StrSplit(status, '\n')) {
    if (!absl::ConsumePrefix(&line, "VmRSS:")) continue;
    int64_t kb = 0;
    line = absl::StripAsciiWhitespace(line);
    absl::ConsumeSuffix(&line, " kB");
    if (absl::SimpleAtoi(line, &kb)) return kb * 1024;
  }
  return 0;
}

int Fds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(absl::StrCat("/proc/", pid, "/fd"), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

bool RaiseFdLimit(int n) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  const auto need = static_cast<rlim_t>(n);
  if (r.rlim_cur >= need) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < need) return false;
  r.rlim_cur = need;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !e2e::Gone(pid_)) kill(pid_, SIGKILL);
  if (pid_ > 0) e2e::WaitExit(pid_, absl::Seconds(5));
}

absl::Status AgentProcess::Start(const std::string& extra_conf) {
  std::filesystem::create_directories(root_ + "/conf");
  std::ofstream(root_ + "/conf/agent.yml") << absl::StrCat(
      "core:\n  shutdown_timeout: ", kShutdownTimeout, "\n",
      "upstream:\n  server: [\"127.0.0.1:1\"]\n  last_server: []\n", "  local_dns: [\"LOCAL\"]\n",
      "rpc:\n  local:\n    address: 127.0.0.1:0\n", extra_conf);
  std::vector<std::string> argv = {ZINTRA_AGENT_BIN, "-r", root_};
  std::vector<std::string> env = e2e::CleanEnv();
  env.push_back("ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=0");
  int out = open((root_ + "/out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return absl::InternalError("cannot open the agent's output file");
  absl::StatusOr<pid_t> pid = daemonize::StartCopy(argv, env, out);
  close(out);
  if (!pid.ok()) return pid.status();
  pid_ = *pid;
  if (!e2e::FileContains(root_ + "/out.log", "init zintra-agent success, running now")) {
    return absl::DeadlineExceededError("agent did not start: " + Output());
  }
  port_ = e2e::ListeningPort(pid_);
  if (port_ == 0) return absl::DeadlineExceededError("agent listens on no single port");
  return absl::OkStatus();
}

std::string AgentProcess::address() const { return absl::StrCat("127.0.0.1:", port_); }

std::string AgentProcess::Output() const { return e2e::ReadFile(root_ + "/out.log"); }

absl::Duration AgentProcess::Stop() {
  const absl::Time t0 = absl::Now();
  if (pid_ <= 0 || kill(pid_, SIGTERM) != 0) return absl::InfiniteDuration();
  std::optional<int> code = e2e::WaitExit(pid_, absl::Seconds(kShutdownTimeout + 10));
  if (!code.has_value()) return absl::InfiniteDuration();
  pid_ = -1;
  return absl::Now() - t0;
}

Watcher::Watcher(pid_t pid, int port, bool http) : pid_(pid), port_(port), http_(http) {
  channel_ =
      grpc::CreateChannel(absl::StrCat("127.0.0.1:", port), grpc::InsecureChannelCredentials());
  stub_ = ::local::Status::NewStub(channel_);
}

absl::Duration Watcher::Call() {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  ::local::VerReq req;
  ::local::Version rep;
  const absl::Time t0 = absl::Now();
  grpc::Status s = stub_->GetVersion(&ctx, req, &rep);
  if (!s.ok() || rep.version().empty()) return absl::InfiniteDuration();
  return absl::Now() - t0;
}

absl::Duration Watcher::Get() {
  const absl::Time t0 = absl::Now();
  testutil::HttpResponse r = testutil::HttpDo(absl::StrCat("127.0.0.1:", port_), "GET", "/version");
  if (r.status != 200) return absl::InfiniteDuration();
  return absl::Now() - t0;
}

void Watcher::Start() {
  sampler_ = std::thread([this] {
    while (!stop_.load()) {
      peak_rss_ = std::max<int64_t>(peak_rss_, Rss(pid_));
      peak_fds_ = std::max(peak_fds_, Fds(pid_));
      absl::SleepFor(absl::Milliseconds(20));
    }
  });
  caller_ = std::thread([this] {
    for (bool http = false; !stop_.load(); http = http_ && !http) {
      const absl::Time start = absl::Now();
      const absl::Duration d = http ? Get() : Call();
      samples_.push_back({start, d, http});
      ++calls_;
      absl::SleepFor(absl::Milliseconds(10));
    }
  });
}

void Watcher::Stop() {
  stop_.store(true);
  if (sampler_.joinable()) sampler_.join();
  if (!caller_.joinable()) return;
  caller_.join();
  const absl::Time t0 = samples_.empty() ? absl::Now() : samples_.front().start;
  const absl::Time from = absl::FromUnixNanos(count_from_.load());
  int listed = 0;
  for (const Sample& c : samples_) {
    const bool counted = c.start >= from;
    if (c.took == absl::InfiniteDuration()) ++failed_;
    if (c.took >= kLatencyBound && ++listed <= 8) {
      absl::StrAppend(&slow_calls_, "; ", c.http ? "http" : "grpc", " at ",
                      absl::FormatDuration(absl::Trunc(c.start - t0, absl::Milliseconds(1))),
                      " took ", absl::FormatDuration(absl::Trunc(c.took, absl::Milliseconds(1))),
                      counted ? "" : " (before the attack was in place)");
    }
    if (!counted) continue;
    if (c.took >= kLatencyBound) ++slow_;
    worst_ = std::max(worst_, c.took);
  }
}

void Watcher::CountFromNow() { count_from_.store(absl::ToUnixNanos(absl::Now())); }

std::string Watcher::Summary() const {
  return absl::StrCat(calls_.load(), " calls, ", failed_, " failed, ", slow_, " slow, worst ",
                      absl::FormatDuration(worst_), slow_calls_);
}

}  // namespace zintra::abuse
