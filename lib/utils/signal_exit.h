// The one error that means "a stop signal arrived, exit normally" ("receive signal to exit"),
// and its test. The error is recognised by a payload only SignalExitError() attaches, so a
// status made elsewhere with the same text (from a peer, a log, a copy by hand) is not taken
// for it, while copies of the real one are.
//
// Thread-safe.
#pragma once

#include "absl/status/status.h"

namespace zintra::utils {

// CancelledError("receive signal to exit") carrying the signal-exit mark.
absl::Status SignalExitError();
bool IsSignalExit(const absl::Status& s);

}  // namespace zintra::utils
