// The built agent under HTTP/2 floods on its local endpoint's gRPC path: rapid reset (HEADERS +
// RST_STREAM in a loop, also from peers that never read), SETTINGS and PING floods. While it is
// flooded the agent must stay small, keep answering other clients quickly and stop in time on
// SIGTERM. Loopback only; every flood is bounded in frames and time.
//
// Memory bounds: the agent's resident set (VmRSS); absolute in a plain build, scaled under ASan
// (see PeakBound), where the quarantine is also kept small through ASAN_OPTIONS.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "lib/daemonize/daemonize.h"
#include "pb/local/status.grpc.pb.h"
#include "test/abuse/h2flood.h"
#include "test/e2e/process/process_util.h"
#include "test/util/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZINTRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZINTRA_ASAN 1
#endif
#endif

namespace zintra::abuse {
namespace {

constexpr int64_t kMiB = 1 << 20;
#ifdef ZINTRA_ASAN
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
// Resident-set bounds during and after a flood. Under ASan the agent starts at about 200 MiB
// (shadow memory) and every heap block costs several times its size (redzones, quarantine,
// allocator caches that are not given back), so there the bounds are four times as large and
// count above the resident set before the flood. Unguarded, the flood reaches gigabytes in
// either build.
int64_t PeakBound(int64_t base) { return kAsan ? base + 4 * 256 * kMiB : 256 * kMiB; }
int64_t AfterBound(int64_t base) { return kAsan ? base + 4 * 64 * kMiB : 64 * kMiB; }
constexpr absl::Duration kLatencyBound = absl::Milliseconds(100);
constexpr int kShutdownTimeout = 2;  // core.shutdown_timeout of the agent, seconds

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

// Samples the agent's resident set and calls GetVersion in a loop, keeping the worst of each.
class Watcher {
 public:
  Watcher(pid_t pid, int port) : pid_(pid) {
    channel_ =
        grpc::CreateChannel(absl::StrCat("127.0.0.1:", port), grpc::InsecureChannelCredentials());
    stub_ = ::local::Status::NewStub(channel_);
  }
  ~Watcher() { Stop(); }

  // One call; its latency, or infinite when it failed.
  absl::Duration Call() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    ::local::VerReq req;
    ::local::Version rep;
    const absl::Time t0 = absl::Now();
    grpc::Status s = stub_->GetVersion(&ctx, req, &rep);
    if (!s.ok() || rep.version().empty()) return absl::InfiniteDuration();
    return absl::Now() - t0;
  }

  void Start() {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max<int64_t>(peak_, Rss(pid_));
        absl::SleepFor(absl::Milliseconds(20));
      }
    });
    caller_ = std::thread([this] {
      while (!stop_.load()) {
        absl::Duration d = Call();
        ++calls_;
        if (d == absl::InfiniteDuration()) ++failed_;
        if (d >= kLatencyBound) ++slow_;
        worst_ = std::max(worst_, d);
        absl::SleepFor(absl::Milliseconds(10));
      }
    });
  }
  void Stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
    if (caller_.joinable()) caller_.join();
  }

  int64_t peak() const { return peak_; }
  absl::Duration worst() const { return worst_; }
  int calls() const { return calls_; }
  int failed() const { return failed_; }
  int slow() const { return slow_; }

 private:
  const pid_t pid_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::local::Status::Stub> stub_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
  std::thread caller_;
  int64_t peak_ = 0;
  absl::Duration worst_ = absl::ZeroDuration();
  int calls_ = 0;
  int failed_ = 0;
  int slow_ = 0;  // calls that took kLatencyBound or longer
};

class GrpcFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/conf");
    std::ofstream(root_ + "/conf/agent.yml")
        << absl::StrCat("core:\n  shutdown_timeout: ", kShutdownTimeout, "\n",
                        "upstream:\n  server: [\"127.0.0.1:1\"]\n  last_server: []\n",
                        "  local_dns: [\"LOCAL\"]\n", "rpc:\n  local:\n    address: 127.0.0.1:0\n");
    std::vector<std::string> argv = {ZINTRA_AGENT_BIN, "-r", root_};
    std::vector<std::string> env = e2e::CleanEnv();
    env.push_back("ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=0");
    int out = open((root_ + "/out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    auto pid = daemonize::StartCopy(argv, env, out);
    close(out);
    ASSERT_TRUE(pid.ok()) << pid.status();
    pid_ = *pid;
    ASSERT_TRUE(e2e::FileContains(root_ + "/out.log", "init zintra-agent success, running now"))
        << e2e::ReadFile(root_ + "/out.log");
    port_ = e2e::ListeningPort(pid_);
    ASSERT_NE(port_, 0);
    watcher_ = std::make_unique<Watcher>(pid_, port_);
    ASSERT_NE(watcher_->Call(), absl::InfiniteDuration());
    base_rss_ = Rss(pid_);
  }
  void TearDown() override {
    watcher_.reset();
    if (pid_ > 0 && !e2e::Gone(pid_)) kill(pid_, SIGKILL);
    if (pid_ > 0) e2e::WaitExit(pid_, absl::Seconds(5));
  }

  // SIGTERM ends the agent within its shutdown time and a second.
  void ExpectPromptStop() {
    const absl::Time t0 = absl::Now();
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    std::optional<int> code = e2e::WaitExit(pid_, absl::Seconds(kShutdownTimeout + 10));
    const absl::Duration took = absl::Now() - t0;
    std::printf("stop after SIGTERM: %s (bound %ds)\n", absl::FormatDuration(took).c_str(),
                kShutdownTimeout + 1);
    EXPECT_TRUE(code.has_value());
    EXPECT_LT(took, absl::Seconds(kShutdownTimeout + 1));
    pid_ = -1;
  }

  // Resident set once it has settled below `bound`, or the last sample after the wait.
  int64_t SettledRss(int64_t bound) {
    int64_t rss = 0;
    e2e::Eventually(
        [&] {
          rss = Rss(pid_);
          return rss < bound;
        },
        absl::Seconds(10));
    return rss;
  }

  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<Watcher> watcher_;
  int64_t base_rss_ = 0;
};

void Report(const char* what, const FloodResult& r) {
  std::printf("%s: %lld units in %s, goaway=%d (code %u), closed=%d\n", what,
              static_cast<long long>(r.frames), absl::FormatDuration(r.elapsed).c_str(), r.goaway,
              r.goaway_code, r.closed);
}

TEST_F(GrpcFloodTest, RapidResetStaysBounded) {
  constexpr int kConns = 4;  // two of them never read what the agent sends
  constexpr int64_t kPairs = 200000;
  const absl::Duration kTime = absl::Seconds(10);
  std::vector<std::unique_ptr<H2Flood>> floods;
  for (int i = 0; i < kConns; ++i) {
    floods.push_back(std::make_unique<H2Flood>());
    ASSERT_TRUE(floods.back()->Connect(port_, /*read=*/i % 2 == 0));
  }
  watcher_->Start();
  std::vector<FloodResult> results(kConns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = floods[i]->Run(FloodKind::kRapidReset, kPairs, kTime); });
  }
  for (std::thread& t : threads) t.join();
  watcher_->Stop();
  for (int i = 0; i < kConns; ++i) {
    Report(i % 2 == 0 ? "rapid reset" : "rapid reset, unread", results[i]);
  }
  floods.clear();
  const int64_t kPeakBound = PeakBound(base_rss_);
  const int64_t kAfterBound = AfterBound(base_rss_);
  const int64_t after = SettledRss(kAfterBound);
  std::printf("rss: before %lld MiB, peak %lld MiB (bound %lld), after %lld MiB (bound %lld)\n",
              static_cast<long long>(base_rss_ / kMiB),
              static_cast<long long>(watcher_->peak() / kMiB),
              static_cast<long long>(kPeakBound / kMiB), static_cast<long long>(after / kMiB),
              static_cast<long long>(kAfterBound / kMiB));
  std::printf("other client: %d calls, %d failed, %d slow, worst %s (bound %s)\n",
              watcher_->calls(), watcher_->failed(), watcher_->slow(),
              absl::FormatDuration(watcher_->worst()).c_str(),
              absl::FormatDuration(kLatencyBound).c_str());
  EXPECT_LT(watcher_->peak(), kPeakBound);
  EXPECT_LT(after, kAfterBound);
  EXPECT_EQ(watcher_->failed(), 0);
  EXPECT_LT(watcher_->worst(), kLatencyBound);
  EXPECT_NE(watcher_->Call(), absl::InfiniteDuration());
  ExpectPromptStop();
}

// SETTINGS and PING floods: the agent ends the connection (GOAWAY or close) and stays healthy.
TEST_F(GrpcFloodTest, SettingsAndPingFloodsEndTheConnection) {
  const struct {
    const char* name;
    FloodKind kind;
  } kCases[] = {{"settings flood", FloodKind::kSettings}, {"ping flood", FloodKind::kPing}};
  watcher_->Start();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    H2Flood flood;
    ASSERT_TRUE(flood.Connect(port_));
    FloodResult r = flood.Run(c.kind, 2000000, absl::Seconds(10));
    Report(c.name, r);
    EXPECT_TRUE(flood.WaitClosed(absl::Seconds(5)) || flood.goaway());
    EXPECT_NE(watcher_->Call(), absl::InfiniteDuration());
  }
  watcher_->Stop();
  std::printf(
      "rss: before %lld MiB, peak %lld MiB; other client: %d calls, %d failed, %d slow, worst %s\n",
      static_cast<long long>(base_rss_ / kMiB), static_cast<long long>(watcher_->peak() / kMiB),
      watcher_->calls(), watcher_->failed(), watcher_->slow(),
      absl::FormatDuration(watcher_->worst()).c_str());
  EXPECT_LT(watcher_->peak(), PeakBound(base_rss_));
  EXPECT_EQ(watcher_->failed(), 0);
  EXPECT_LT(watcher_->worst(), kLatencyBound);
  ExpectPromptStop();
}

}  // namespace
}  // namespace zintra::abuse
