// ServeWithGracefulStop: the run of an agent server whose front end (the HTTP server that also
// hands gRPC connections on) is waited for on the calling thread. When `ctx` ends, `shutdown`
// is given until now + `shutdown_timeout` to stop every part gracefully; it returns false when
// it had to force them. The lines logged, with `name` as their first word:
//   "<name> stop graceful" (info) or "<name> shutdown timeout, force stopped" (warn), after a
//   stop; "<name> stopped with error" (error, with the cancellation the failure causes) when
//   `wait` returns before any stop was asked for, and then `shutdown` runs with no time left.
// Returns `wait`'s error if it has one, else the stop's: DeadlineExceeded "context deadline
// exceeded" after a forced stop, OK otherwise.
//
// Thread-safe as far as `wait` and `shutdown` are: they may run at the same time.
#pragma once

#include <functional>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "lib/logger/logger.h"
#include "lib/zintrasync/context.h"

namespace zintra::rpcserver {

absl::Status ServeWithGracefulStop(const zintrasync::ContextPtr& ctx, std::string_view name,
                                   const logger::Logger& log,
                                   const std::function<absl::Status()>& wait,
                                   absl::Duration shutdown_timeout,
                                   const std::function<bool(absl::Time deadline)>& shutdown);

}  // namespace zintra::rpcserver
