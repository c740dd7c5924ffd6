#include "lib/metric/metric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "absl/strings/numbers.h"

namespace zintra::metric {
namespace {

using ::testing::HasSubstr;

// Keeps the status, the body and the one header the tests look at; other headers are dropped. The
// status starts at 200, so a handler that never sets one counts as successful.
class Writer : public http::ResponseWriter {
 public:
  void SetStatus(int s) override { status = s; }
  void SetHeader(std::string_view n, std::string_view v) override {
    if (n == "Content-Type") content_type = std::string(v);
  }
  bool Write(std::string_view d) override {
    body.append(d);
    return true;
  }
  bool Flush() override { return true; }
  int status = 200;
  std::string content_type;
  std::string body;
};

// Each call renders a fresh page, so a gauge must be changed before the scrape that is meant to
// show it.
std::string Scrape() {
  Writer w;
  MetricsHandler()(http::Request{}, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(w.content_type, HasSubstr("text/plain; version=0.0.4"));
  return w.body;
}

// The value of the sample line "<name> <value>".
double Sample(const std::string& page, const std::string& name) {
  // The leading newline and trailing space make the match exact: "# HELP" and "# TYPE" lines and
  // longer names with the same ending are passed over. The result is -1 if nothing matches.
  size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the name and the space: for a name of 15 characters the value starts 17
  // characters after the match.
  size_t start = at + name.size() + 2;
  double v = -1;
  EXPECT_TRUE(absl::SimpleAtod(page.substr(start, page.find('\n', start) - start), &v));
  return v;
}

TEST(MetricTest, GaugeIsExposedWithPrefix) {
  prometheus::Gauge& g = NewGauge("agent_agents", "number of child agents");
  g.Set(3);
  g.Increment();
  std::string page = Scrape();
  EXPECT_THAT(page, HasSubstr("# HELP zintra_agent_agents number of child agents\n"));
  EXPECT_THAT(page, HasSubstr("# TYPE zintra_agent_agents gauge\n"));
  EXPECT_EQ(Sample(page, "zintra_agent_agents"), 4);

  NewGauge("build_info", "build of the agent", {{"version", "1.2.3"}}).Set(1);
  EXPECT_THAT(Scrape(), HasSubstr("zintra_build_info{version=\"1.2.3\"} 1\n"));
}

TEST(MetricTest, ProcessMetrics) {
  std::string page = Scrape();
  EXPECT_GT(Sample(page, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(Sample(page, "process_virtual_memory_bytes"),
            Sample(page, "process_resident_memory_bytes"));
  EXPECT_GE(Sample(page, "process_open_fds"), 3);
  EXPECT_GE(Sample(page, "process_max_fds"), Sample(page, "process_open_fds"));
  EXPECT_GE(Sample(page, "process_threads"), 1);
  EXPECT_GE(Sample(page, "process_cpu_seconds_total"), 0);
  double start = Sample(page, "process_start_time_seconds");
  double now = absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch());
  // The start time must be in seconds since the Unix epoch: a count from boot would fall far below
  // this bound. The test process is assumed to be under an hour old, with a second of slack at the
  // upper end.
  EXPECT_GT(start, now - 3600);
  EXPECT_LE(start, now + 1);
}

TEST(MetricDeathTest, DuplicateOrInvalidGaugeStopsTheProcess) {
  NewGauge("twice", "first");
  // EXPECT_EXIT runs its statement in a child process and matches the pattern against the child's
  // stderr, so the test process itself survives and keeps only the first "twice".
  EXPECT_EXIT(NewGauge("twice", "second"), ::testing::ExitedWithCode(1), "zintra_twice");
  EXPECT_EXIT(NewGauge("bad name", "x"), ::testing::ExitedWithCode(1), "create gauge fail");
}

}  // namespace
}  // namespace zintra::metric
