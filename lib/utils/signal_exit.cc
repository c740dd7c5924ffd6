/*
 * Builds the stop-signal status and recognises it again by looking up the same payload key, which
 * both functions must share for the test to succeed.
 */
#include "lib/utils/signal_exit.h"

#include "absl/strings/cord.h"

namespace zintra::utils {
namespace {

constexpr char kSignalExitType[] = "type.zintra.dev/zintra.utils.SignalExit";

}  // namespace

absl::Status SignalExitError() {
  absl::Status s = absl::CancelledError("receive signal to exit");
  s.SetPayload(kSignalExitType, absl::Cord("1"));
  return s;
}

bool IsSignalExit(const absl::Status& s) {
  return absl::IsCancelled(s) && s.GetPayload(kSignalExitType).has_value();
}

}  // namespace zintra::utils
