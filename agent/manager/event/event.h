// The process-wide event manager: created by Init() at start-up, run by the run frame, and
// fed by the local server's event service (Push, Subscribe) and the proxy's Event service.
//
// Thread-safety: Init() runs once on the main thread before any server starts; Instance() and
// Run() may then be used from any thread.
#pragma once

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "agent/manager/event/manager.h"
#include "agent/upstream/conn/conn.h"
#include "lib/logger/logger.h"
#include "lib/zintrasync/context.h"

namespace zintra::event {

// event.buffer_size, event.buffer_timeout (ms), agent.upload_delay (s) and
// event.send_buffer_size (0 or below: no bound); negative sizes and waits count as 0.
Settings SettingsFromConf(const conf::ConfYaml& c);

// Creates the instance on `up` (which, like `log`, must outlive the process's workers) and
// registers the queries "/event/subs" and "/event/msgs" and the gauges "event_sub",
// "event_msg" and "event_drop". A second call fails and changes nothing.
absl::Status Init(upstream::ConnProvider& up, Settings settings, const logger::Logger& log);
// Init(upstream::Instance(), SettingsFromConf(conf::Get()), agentlog::Log()).
absl::Status Init();

// Runs the instance's send worker until `ctx` is cancelled (see EventManager::Run).
absl::Status Run(const zintrasync::ContextPtr& ctx);

// The instance; only after a successful Init() (before it, the process stops).
EventManager& Instance();

}  // namespace zintra::event
