// ServeUntilDone: a server loop that ends once the server is stopped, run without a second
// thread parked to wait for the stop request. `serve` runs on the calling thread; when `ctx`
// ends first, `stop` runs on a thread started then (the context's cancellation only starts
// it), and `serve` must return once `stop` has begun (it stops what `serve` waits for).
//
// When `serve` returns before `ctx` ends (the server failed on its own), `stop` never runs,
// whatever `ctx` does later. A `ctx` ended already starts `stop` at once.
//
// Thread-safe (no shared state); `serve` and `stop` may run at the same time.
#pragma once

#include <functional>
#include <optional>

#include "absl/status/status.h"
#include "lib/zintrasync/context.h"

namespace zintra::zintrasync {

struct ServeResult {
  absl::Status served;                  // what `serve` returned
  std::optional<absl::Status> stopped;  // what `stop` returned, when it ran
};

// See the contract above. Returns once `serve` and, if it ran, `stop` have returned.
ServeResult ServeUntilDone(const ContextPtr& ctx, const std::function<absl::Status()>& serve,
                           std::function<absl::Status()> stop);

}  // namespace zintra::zintrasync
