// The agent's two logs: the event log (every component's messages) and the access log (calls
// to the service endpoints and diagnostic queries).
//
// Until Init succeeds both are loggers on standard error, so code may log at any time. Init
// opens them from the configuration; with empty paths (the agent not running as a daemon)
// both keep writing to standard error. Loggers, once handed out, live until the process ends.
//
// Thread-safety: Log() and AccessLog() may be called from any thread at any time. Init and
// RouteGrpcLogs are called by the entry point before any worker starts.
#pragma once

#include "absl/status/status.h"
#include "agent/conf/conf.h"
#include "lib/logger/logger.h"

namespace zintra::agentlog {

// Opens the event log on GetAbsPath(root_dir, log.path), then the access log on
// GetAbsPath(root_dir, log.access_path), both with log.size, log.backups, log.age, core.debug
// and log.level. Returns the first error (for example "unknown log level: %s").
absl::Status Init(const conf::ConfYaml& conf);

const logger::Logger& Log();
const logger::Logger& AccessLog();

// Sends the gRPC runtime's own lines (handshake failures, GOAWAY, ...) to the event log
// instead of standard error: gRPC's errors at warn, since they describe one connection and the
// agent reports what matters to it by itself; gRPC's info and debug lines at debug. Which gRPC
// lines are produced at all is gRPC's verbosity (GRPC_VERBOSITY, errors only by default).
void RouteGrpcLogs();

}  // namespace zintra::agentlog
