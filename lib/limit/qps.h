// QPSLimiter: bounds the rate of requests a proxy accepts, as a token bucket whose rate and
// capacity are both the requests per second. 0 means no limit (infinite rate, capacity 0),
// and the value reported by GetQPS() is the capacity, so 0 while unlimited.
//
// Thread-safe (the bucket serialises its own state).
#pragma once

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "lib/limit/token_bucket.h"

namespace zintra::limit {

class QPSLimiter;

// Error "qps must greater than 0, current is: %d" for a negative qps.
absl::StatusOr<std::unique_ptr<QPSLimiter>> NewQPSLimiter(int64_t qps, MonoClock clock = SteadyNow);

class QPSLimiter {
 public:
  QPSLimiter(const QPSLimiter&) = delete;
  QPSLimiter& operator=(const QPSLimiter&) = delete;

  // True if one request may pass now (one token taken).
  bool Allow() { return limiter_.TakeN(1); }
  // True if this request must be refused.
  bool Limit() { return !Allow(); }
  // Error "qps must greater then 0" for a negative qps, which changes nothing.
  absl::Status SetQPS(int64_t qps);
  int64_t GetQPS() const { return limiter_.burst(); }
  // The value given at creation.
  int64_t QPS() const { return qps_; }

 private:
  friend absl::StatusOr<std::unique_ptr<QPSLimiter>> NewQPSLimiter(int64_t, MonoClock);
  QPSLimiter(int64_t qps, MonoClock clock);

  TokenBucket limiter_;
  const int64_t qps_;
};

}  // namespace zintra::limit
