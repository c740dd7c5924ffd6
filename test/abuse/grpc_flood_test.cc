// The built agent under HTTP/2 floods on its local endpoint's gRPC path: rapid reset (HEADERS +
// RST_STREAM in a loop, also from peers that never read), SETTINGS and PING floods. While it is
// flooded the agent must stay small, keep answering other clients quickly and stop in time on
// SIGTERM. Loopback only; every flood is bounded in frames and time.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "test/abuse/agent.h"
#include "test/abuse/h2flood.h"
#include "test/e2e/process/process_util.h"

namespace zintra::abuse {
namespace {

class GrpcFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Start().ok()) << agent_.Output();
    watcher_ = std::make_unique<Watcher>(agent_.pid(), agent_.port(), /*http=*/false);
    ASSERT_NE(watcher_->Call(), absl::InfiniteDuration());
    base_rss_ = Rss(agent_.pid());
    port_ = agent_.port();
  }

  // SIGTERM ends the agent within its shutdown time and a second.
  void ExpectPromptStop() {
    const absl::Duration took = agent_.Stop();
    std::printf("stop after SIGTERM: %s (bound %ds)\n", absl::FormatDuration(took).c_str(),
                kShutdownTimeout + 1);
    EXPECT_LT(took, absl::Seconds(kShutdownTimeout + 1));
  }

  // Resident set once it has settled below `bound`, or the last sample after the wait.
  int64_t SettledRss(int64_t bound) {
    int64_t rss = 0;
    e2e::Eventually(
        [&] {
          rss = Rss(agent_.pid());
          return rss < bound;
        },
        absl::Seconds(10));
    return rss;
  }

  AgentProcess agent_;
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
              static_cast<long long>(watcher_->peak_rss() / kMiB),
              static_cast<long long>(kPeakBound / kMiB), static_cast<long long>(after / kMiB),
              static_cast<long long>(kAfterBound / kMiB));
  std::printf("other client: %d calls, %d failed, %d slow, worst %s (bound %s)\n",
              watcher_->calls(), watcher_->failed(), watcher_->slow(),
              absl::FormatDuration(watcher_->worst()).c_str(),
              absl::FormatDuration(kLatencyBound).c_str());
  EXPECT_LT(watcher_->peak_rss(), kPeakBound);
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
      static_cast<long long>(base_rss_ / kMiB), static_cast<long long>(watcher_->peak_rss() / kMiB),
      watcher_->calls(), watcher_->failed(), watcher_->slow(),
      absl::FormatDuration(watcher_->worst()).c_str());
  EXPECT_LT(watcher_->peak_rss(), PeakBound(base_rss_));
  EXPECT_EQ(watcher_->failed(), 0);
  EXPECT_LT(watcher_->worst(), kLatencyBound);
  ExpectPromptStop();
}

}  // namespace
}  // namespace zintra::abuse
