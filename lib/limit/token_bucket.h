// TokenBucket: a rate limiter with a refill rate in tokens per second and a capacity (burst).
//
// The bucket starts full. TakeN(n) answers at once: true and n tokens taken, or false and
// nothing taken; it never waits. An infinite rate answers true to every request; otherwise a
// request for more tokens than the capacity is always refused. Rate and capacity can be
// changed at run time; tokens earned under the old rate are kept, up to the new capacity,
// and a bucket that leaves the unlimited state starts full again.
//
// Time comes from a monotonic clock that tests may replace.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace zintra::limit {

// Monotonic time since an arbitrary origin.
using MonoClock = std::function<absl::Duration()>;

// The process's steady clock.
absl::Duration SteadyNow();

inline constexpr double kInfRate = std::numeric_limits<double>::infinity();

class TokenBucket {
 public:
  TokenBucket(double rate, int64_t burst, MonoClock clock = SteadyNow);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  bool TakeN(int64_t n);
  // Changes rate and capacity together, so that no caller sees one without the other.
  void Set(double rate, int64_t burst);

  double rate() const;
  int64_t burst() const;

 private:
  // Adds the tokens earned since the last update, up to the capacity.
  void AdvanceLocked(absl::Duration now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const MonoClock clock_;
  mutable absl::Mutex mu_;  // guards every field below
  double rate_ ABSL_GUARDED_BY(mu_);
  int64_t burst_ ABSL_GUARDED_BY(mu_);
  double tokens_ ABSL_GUARDED_BY(mu_);
  absl::Duration last_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zintra::limit
