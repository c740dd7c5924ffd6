/*
 * Builds the single event manager of the process and publishes it through an atomic pointer. Init
 * makes the gauges, constructs the manager and registers its queries before the pointer is stored;
 * Run and Instance then go through that pointer.
 */
#include "agent/manager/event/event.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "agent/logger/logger.h"
#include "agent/upstream/upstream.h"
#include "lib/metric/metric.h"
#include "lib/query/query.h"

namespace zintra::event {
namespace {

// Set once by Init and never destroyed: workers and servers may use it until the process ends.
std::atomic<EventManager*> instance{nullptr};

}  // namespace

Settings SettingsFromConf(const conf::ConfYaml& c) {
  Settings s;
  // Clamped before the cast: -1 would otherwise turn into a huge unsigned size.
  s.buffer_size = static_cast<size_t>(std::max<int64_t>(c.event.buffer_size, 0));
  s.buffer_timeout = absl::Milliseconds(std::max<int64_t>(c.event.buffer_timeout, 0));
  s.upload_delay = absl::Seconds(std::max<int64_t>(c.agent.upload_delay, 0));
  s.send_buffer_size = static_cast<size_t>(std::max<int64_t>(c.event.send_buffer_size, 0));
  return s;
}

absl::Status Init(upstream::ConnProvider& up, Settings settings, const logger::Logger& log) {
  // Tested before anything is registered, so a refused call leaves no second set of gauges or
  // handlers.
  if (instance.load() != nullptr) {
    return absl::FailedPreconditionError("event manager already initialised");
  }
  prometheus::Gauge& sub = metric::NewGauge("event_sub", "Number of event subscriber");
  prometheus::Gauge& msg = metric::NewGauge("event_msg", "Length of msg cache");
  prometheus::Gauge& drop =
      metric::NewGauge("event_drop", "Number of events dropped from the full send buffer");
  Gauges gauges;
  // The capture refers to the gauge itself and not to the local name, so it stays usable after
  // Init returns.
  gauges.sub = [&sub](double v) { sub.Set(v); };
  gauges.msg = [&msg](double v) { msg.Set(v); };
  gauges.drop = [&drop](double v) { drop.Set(v); };
  auto* mgr = new EventManager(up, std::move(settings), log, std::move(gauges));

  // The handlers capture mgr directly because Instance() would still find a null pointer at this
  // stage.
  query::RegisterQueryHandler(
      "/event/subs", "get event subscriber",
      [mgr](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        return mgr->QuerySubs();
      });
  query::RegisterQueryHandler(
      "/event/msgs", "get event cache msgs",
      [mgr](const http::QueryParams&) -> absl::StatusOr<std::optional<nlohmann::json>> {
        // An empty buffer answers JSON null, not "data not found".
        return std::optional<nlohmann::json>(mgr->QueryMsgs());
      });
  // Stored last, so whoever sees the pointer gets a manager whose gauges and queries are in place.
  instance.store(mgr);
  return absl::OkStatus();
}

absl::Status Init() {
  return Init(upstream::Instance(), SettingsFromConf(conf::Get()), agentlog::Log());
}

absl::Status Run(const zintrasync::ContextPtr& ctx) { return Instance().Run(ctx); }

EventManager& Instance() {
  EventManager* mgr = instance.load();
  if (mgr == nullptr) logger::StderrLogger().Fatal("event manager used before Init");
  return *mgr;
}

}  // namespace zintra::event
