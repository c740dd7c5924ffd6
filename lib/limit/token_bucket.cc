/*
 * Keeps a token count that is brought up to date when a request or a change of settings arrives,
 * from the time passed since the last update; no timer or thread refills it. TakeN and Set hold
 * mu_ throughout, including the clock reading.
 */
#include "lib/limit/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zintra::limit {

absl::Duration SteadyNow() {
  return absl::FromChrono(std::chrono::steady_clock::now().time_since_epoch());
}

// last_ is initialised by calling clock_, so clock_ must stay declared before it.
TokenBucket::TokenBucket(double rate, int64_t burst, MonoClock clock)
    : clock_(std::move(clock)),
      rate_(rate),
      burst_(burst),
      tokens_(static_cast<double>(burst)),
      last_(clock_()) {}

void TokenBucket::AdvanceLocked(absl::Duration now) {
  if (now <= last_) return;  // a monotonic clock never goes back; stay safe if a fake does
  const double elapsed = absl::ToDoubleSeconds(now - last_);
  last_ = now;
  // Fractions are kept: at 10 per second, 50 ms adds 0.5.
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
}

bool TokenBucket::TakeN(int64_t n) {
  absl::MutexLock lock(&mu_);
  if (std::isinf(rate_)) return true;
  if (n <= 0) return true;
  if (n > burst_) return false;
  AdvanceLocked(clock_());
  const double need = static_cast<double>(n);
  if (tokens_ < need) return false;
  tokens_ -= need;
  return true;
}

void TokenBucket::Set(double rate, int64_t burst) {
  absl::MutexLock lock(&mu_);
  const absl::Duration now = clock_();
  // An unlimited bucket keeps no count, so it is filled outright.
  if (std::isinf(rate_)) {
    tokens_ = static_cast<double>(burst);
  } else {
    // Must run while rate_ and burst_ still hold the old values, under which this time was earned.
    AdvanceLocked(now);
    tokens_ = std::min(tokens_, static_cast<double>(burst));
  }
  last_ = now;
  rate_ = rate;
  burst_ = burst;
}

double TokenBucket::rate() const {
  absl::MutexLock lock(&mu_);
  return rate_;
}

int64_t TokenBucket::burst() const {
  absl::MutexLock lock(&mu_);
  return burst_;
}

}  // namespace zintra::limit
