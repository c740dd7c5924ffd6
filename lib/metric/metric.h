// Process-wide metrics: gauges that subsystems create at start-up and update at any time,
// exposed with the process's own metrics in the Prometheus text format.
//
// Gauges are exposed as "zintra_" + name. Creating two gauges of the same name, or one whose
// name is not a valid metric name, stops the process (a programming error caught at
// start-up).
//
// Thread-safe; prometheus::Gauge updates are atomic.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "prometheus/gauge.h"
#include "prometheus/registry.h"

namespace zintra::metric {

// The registry every gauge lives in.
prometheus::Registry& DefaultRegistry();

// A new gauge "zintra_" + `name` with the help text `help`; it lives until the process ends.
prometheus::Gauge& NewGauge(std::string_view name, std::string_view help);
// The same with constant labels, e.g. {{"version", "1.0.3"}} for an info gauge of value 1.
prometheus::Gauge& NewGauge(std::string_view name, std::string_view help,
                            const std::map<std::string, std::string>& labels);

// The metrics page: every registered metric plus process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds, process_threads and process_start_time_seconds, read from /proc on each
// request.
http::Handler MetricsHandler();

}  // namespace zintra::metric
