#include "agent/manager/event/event.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "lib/metric/metric.h"
#include "lib/query/query.h"

namespace zintra::event {

Settings SettingsFromConf(const conf::ConfYaml& c) {
  Settings s;
  s.buffer_size = static_cast<size_t>(std::max<int64_t>(c.event.buffer_size, 0));
  s.buffer_timeout = absl::Milliseconds(std::max<int64_t>(c.event.buffer_timeout, 0));
  s.upload_delay = absl::Seconds(std::max<int64_t>(c.agent.upload_delay, 0));
  s.send_buffer_size = static_cast<size_t>(std::max<int64_t>(c.event.send_buffer_size, 0));
  s.send_buffer_bytes = static_cast<size_t>(std::max<int64_t>(c.event.send_buffer_bytes, 0));
  s.max_data_size = static_cast<size_t>(std::max<int64_t>(c.event.max_data_size, 0));
  return s;
}

Gauges MetricGauges() {
  prometheus::Gauge& sub = metric::NewGauge("event_sub", "Number of event subscriber");
  prometheus::Gauge& msg = metric::NewGauge("event_msg", "Length of msg cache");
  prometheus::Gauge& drop =
      metric::NewGauge("event_drop", "Number of events dropped from the full send buffer");
  Gauges gauges;
  gauges.sub = [&sub](double v) { sub.Set(v); };
  gauges.msg = [&msg](double v) { msg.Set(v); };
  gauges.drop = [&drop](double v) { drop.Set(v); };
  return gauges;
}

void RegisterQueries(const EventManager& mgr) {
  const EventManager* m = &mgr;
  query::RegisterQueryHandler(
      "/event/subs", "get event subscriber",
      [m](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        return m->QuerySubs();
      });
  // The buffer may hold many megabytes: the answer goes out event by event, each turned into
  // JSON only when it is written, as the same text as QueryMsgs() would give.
  query::RegisterStreamQueryHandler(
      "/event/msgs", "get event cache msgs",
      [m](const http::QueryParams&, query::AnswerWriter& w) -> absl::Status {
        const std::vector<::remote::EventMsg> msgs = m->SnapshotMsgs();
        // An empty buffer answers JSON null, not "data not found".
        if (msgs.empty()) {
          w.Write("null");
          return absl::OkStatus();
        }
        bool ok = w.Write("[");
        for (size_t i = 0; ok && i < msgs.size(); ++i) {
          if (i > 0) ok = w.Write(",");
          ok = ok && w.Write(query::DumpJson(EventJson(msgs[i])));
        }
        if (ok) w.Write("]");
        return absl::OkStatus();
      });
}

}  // namespace zintra::event
