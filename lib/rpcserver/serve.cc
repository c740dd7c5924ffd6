#include "lib/rpcserver/serve.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "lib/zintrasync/serve.h"

namespace zintra::rpcserver {

absl::Status ServeWithGracefulStop(const zintrasync::ContextPtr& ctx, std::string_view name,
                                   const logger::Logger& log,
                                   const std::function<absl::Status()>& wait,
                                   absl::Duration shutdown_timeout,
                                   const std::function<bool(absl::Time deadline)>& shutdown) {
  const std::string who(name);
  // This thread serves in the front end (one of its event loops) until the front end stops;
  // the graceful stop gets a thread of its own only once the run context ends.
  const zintrasync::ServeResult r = zintrasync::ServeUntilDone(ctx, wait, [&]() -> absl::Status {
    if (!shutdown(absl::Now() + shutdown_timeout)) {
      log.Warn(absl::StrCat(who, " shutdown timeout, force stopped"));
      return absl::DeadlineExceededError("context deadline exceeded");
    }
    log.Info(absl::StrCat(who, " stop graceful"));
    return absl::OkStatus();
  });
  if (!r.stopped.has_value()) {
    // Accepting failed for good before any stop request. The line has always named the
    // cancellation this causes, not the listener's error (which the front end logs).
    log.Error(absl::StrCat(who, " stopped with error"),
              {{"error", absl::CancelledError("context canceled")}});
    shutdown(absl::Now());
  }
  // The wait ends first (as the stop begins, or on its own), so its error is the result, and
  // otherwise the stop's.
  if (!r.served.ok()) return r.served;
  return r.stopped.value_or(absl::OkStatus());
}

}  // namespace zintra::rpcserver
