#include "agent/manager/event/event.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/metric/metric.h"
#include "lib/query/query.h"
#include "test/util/memory_log.h"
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

// Returns -1 when the family is missing or has no sample; the gauges read here hold counts, so an
// unregistered one cannot pass for 0.
double GaugeValue(const std::string& name) {
  for (const auto& family : metric::DefaultRegistry().Collect()) {
    if (family.name == name && !family.metric.empty()) return family.metric[0].gauge.value;
  }
  return -1;
}

TEST(SettingsFromConfTest, ConvertsUnitsAndClampsNegatives) {
  const struct {
    const char* name;
    int64_t buffer_size, buffer_timeout_ms, upload_delay_s, send_buffer_size, send_buffer_bytes,
        max_data_size;
    Settings want;
  } cases[] = {
      {"defaults",
       50,
       100,
       2,
       100000,
       64 << 20,
       1 << 20,
       {50, absl::Milliseconds(100), absl::Seconds(2), 100000, absl::Seconds(5), 64 << 20,
        1 << 20}},
      {"negatives",
       -1,
       -5,
       -2,
       -3,
       -4,
       -5,
       {0, absl::ZeroDuration(), absl::ZeroDuration(), 0, absl::Seconds(5), 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf::ConfYaml y;
    y.event.buffer_size = c.buffer_size;
    y.event.buffer_timeout = c.buffer_timeout_ms;
    y.agent.upload_delay = c.upload_delay_s;
    y.event.send_buffer_size = c.send_buffer_size;
    y.event.send_buffer_bytes = c.send_buffer_bytes;
    y.event.max_data_size = c.max_data_size;
    const Settings s = SettingsFromConf(y);
    EXPECT_EQ(s.buffer_size, c.want.buffer_size);
    EXPECT_EQ(s.buffer_timeout, c.want.buffer_timeout);
    EXPECT_EQ(s.upload_delay, c.want.upload_delay);
    EXPECT_EQ(s.send_buffer_size, c.want.send_buffer_size);
    EXPECT_EQ(s.last_send_timeout, c.want.last_send_timeout);
    EXPECT_EQ(s.send_buffer_bytes, c.want.send_buffer_bytes);
    EXPECT_EQ(s.max_data_size, c.want.max_data_size);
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

// The buffer's query is written event by event; its text is the one the whole value gives.
TEST(EventQueriesTest, BufferAnswerIsTheWholeValueText) {
  query::ResetForTest();
  NoConn up;
  auto [sink, log] = testutil::NewMemoryLogger();
  EventManager mgr(up, Settings(), *log);
  RegisterQueries(mgr);
  std::vector<::remote::EventMsg> msgs(3);
  msgs[0].set_id("agent-1");
  msgs[0].set_topic("t\"q\\\n");
  msgs[0].set_time("20240102030405");
  msgs[0].set_data(std::string("{\"k\":[1,2]}\0\xff", 13));
  msgs[1].set_topic("bad utf-8 \xc3");
  msgs[2].set_data(std::string(300000, 'x'));
  mgr.PushMsgToServer(msgs, 0);

  testutil::RecordingWriter w = Get("/query/event/msgs");
  EXPECT_EQ(w.status(), 200);
  const std::string want =
      mgr.QueryMsgs().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  EXPECT_EQ(w.body(), want);
  EXPECT_TRUE(w.body().starts_with(
      "[{\"data\":\"eyJrIjpbMSwyXX0A/w==\",\"id\":\"agent-1\",\"time\":\"20240102030405\","
      "\"topic\":\"t\\\"q\\\\\\n\"},{\"topic\":\"bad utf-8 \xef\xbf\xbd\"},{\"data\":\"eHh4"))
      << w.body().substr(0, 200);
  query::ResetForTest();
}

}  // namespace
}  // namespace zintra::event
