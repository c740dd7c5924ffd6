// Eventually: the one way tests wait for a condition that another thread makes true. Polls
// `cond` with a short back-off until it holds or `timeout` passes; returns its last value.
//
//   ASSERT_TRUE(testutil::Eventually([&] { return fake->CallCount(kGetID) == 1; }));
//
// Thread-safe (the condition must be).
#pragma once

#include <algorithm>
#include <functional>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace zintra::testutil {

inline bool Eventually(const std::function<bool()>& cond,
                       absl::Duration timeout = absl::Seconds(10)) {
  const absl::Time deadline = absl::Now() + timeout;
  absl::Duration pause = absl::Milliseconds(1);
  for (;;) {
    if (cond()) return true;
    if (absl::Now() >= deadline) return cond();
    absl::SleepFor(std::min(pause, deadline - absl::Now()));
    pause = std::min(pause * 2, absl::Milliseconds(50));
  }
}

}  // namespace zintra::testutil
