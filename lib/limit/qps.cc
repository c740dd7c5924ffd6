/*
 * Turns a number of requests per second into token bucket settings, the same way at creation and
 * on a later change, and refuses negative numbers before they reach the bucket.
 */
#include "lib/limit/qps.h"

#include "fmt/format.h"

namespace zintra::limit {
namespace {

double RateOf(int64_t per_second) {
  return per_second == 0 ? kInfRate : static_cast<double>(per_second);
}

}  // namespace

absl::StatusOr<std::unique_ptr<QPSLimiter>> NewQPSLimiter(int64_t qps, MonoClock clock) {
  if (qps < 0) {
    return absl::InvalidArgumentError(fmt::format("qps must greater than 0, current is: {}", qps));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<QPSLimiter>(new QPSLimiter(qps, std::move(clock)));
}

QPSLimiter::QPSLimiter(int64_t qps, MonoClock clock)
    : limiter_(RateOf(qps), qps, std::move(clock)), qps_(qps) {}

absl::Status QPSLimiter::SetQPS(int64_t qps) {
  if (qps < 0) return absl::InvalidArgumentError("qps must greater then 0");
  limiter_.Set(RateOf(qps), qps);
  return absl::OkStatus();
}

}  // namespace zintra::limit
