// The event manager's ties to the process: its settings from the configuration record, its
// gauges and its diagnostic queries. The composition root (agent/server) creates the manager
// and calls these; the local server's event service (Push, Subscribe) and the proxy's Event
// service feed it.
//
// Thread-safety: MetricGauges() and RegisterQueries() run on the main thread at start-up,
// before any server starts; SettingsFromConf() is a pure function.
#pragma once

#include "agent/conf/conf.h"
#include "agent/manager/event/manager.h"

namespace zintra::event {

// event.buffer_size, event.buffer_timeout (ms), agent.upload_delay (s), event.send_buffer_size,
// event.send_buffer_bytes and event.max_data_size (bytes; 0 or below: no bound); negative sizes
// and waits count as 0.
Settings SettingsFromConf(const conf::ConfYaml& c);

// Setters of the gauges "event_sub", "event_msg" and "event_drop" (registered on the first
// call; a later call returns setters of the same gauges).
Gauges MetricGauges();

// Registers the queries "/event/subs" and "/event/msgs" on `mgr`, which must outlive every
// server that serves queries. Once per process (a second registration stops the process).
void RegisterQueries(const EventManager& mgr);

}  // namespace zintra::event
