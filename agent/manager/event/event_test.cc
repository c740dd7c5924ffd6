#include "agent/manager/event/event.h"

#include <string>

#include "gtest/gtest.h"
#include "test/util/memory_log.h"
#include "lib/metric/metric.h"
#include "lib/query/query.h"
#include "test/util/response_writer.h"

namespace zintra::event {
namespace {

class NoConn : public upstream::ConnProvider {
 public:
  absl::StatusOr<upstream::ConnUse> GetConn() override {
    return absl::UnavailableError("no avaliable connection");
  }
};

testutil::RecordingWriter Get(const std::string& path) {
  return testutil::Serve(query::QueryHandler(), "GET", path);
}

double GaugeValue(const std::string& name) {
  for (const auto& family : metric::DefaultRegistry().Collect()) {
    if (family.name == name && !family.metric.empty()) return family.metric[0].gauge.value;
  }
  return -1;
}

TEST(SettingsFromConfTest, ConvertsUnitsAndClampsNegatives) {
  const struct {
    const char* name;
    int64_t buffer_size, buffer_timeout_ms, upload_delay_s, send_buffer_size;
    Settings want;
  } cases[] = {
      {"defaults",
       50,
       100,
       2,
       100000,
       {50, absl::Milliseconds(100), absl::Seconds(2), 100000, absl::Seconds(5)}},
      {"negatives",
       -1,
       -5,
       -2,
       -3,
       {0, absl::ZeroDuration(), absl::ZeroDuration(), 0, absl::Seconds(5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf::ConfYaml y;
    y.event.buffer_size = c.buffer_size;
    y.event.buffer_timeout = c.buffer_timeout_ms;
    y.agent.upload_delay = c.upload_delay_s;
    y.event.send_buffer_size = c.send_buffer_size;
    const Settings s = SettingsFromConf(y);
    EXPECT_EQ(s.buffer_size, c.want.buffer_size);
    EXPECT_EQ(s.buffer_timeout, c.want.buffer_timeout);
    EXPECT_EQ(s.upload_delay, c.want.upload_delay);
    EXPECT_EQ(s.send_buffer_size, c.want.send_buffer_size);
    EXPECT_EQ(s.last_send_timeout, c.want.last_send_timeout);
  }
}

TEST(EventQueriesTest, QueriesAndGaugesFollowTheInstance) {
  NoConn up;
  auto [sink, log] = testutil::NewMemoryLogger();
  EventManager mgr(up, Settings(), *log, MetricGauges());
  RegisterQueries(mgr);

  testutil::RecordingWriter empty = Get("/query/event/msgs");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "null\n");

  auto q = mgr.AddSubscribe("127.0.0.1:7", "a");
  ::remote::EventMsg m;
  m.set_topic("a");
  mgr.PushMsgToServer({m, m}, 0);
  EXPECT_EQ(Get("/query/event/subs").body(), "{\"a\":[\"127.0.0.1:7\"]}\n");
  EXPECT_EQ(Get("/query/event/msgs").body(), "[{\"topic\":\"a\"},{\"topic\":\"a\"}]\n");
  EXPECT_EQ(GaugeValue("zintra_event_sub"), 1);
  EXPECT_EQ(GaugeValue("zintra_event_msg"), 2);
  EXPECT_EQ(GaugeValue("zintra_event_drop"), 0);
  mgr.DelSubscribe("127.0.0.1:7", "a");
  EXPECT_EQ(GaugeValue("zintra_event_sub"), 0);
  EXPECT_EQ(Get("/query/event/subs").body(), "{}\n");
}

}  // namespace
}  // namespace zintra::event
