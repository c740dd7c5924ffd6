/*
 * Converts statuses between gRPC and Abseil by casting the numeric code, and decides which codes
 * count as normal. Both IsNormalError overloads reduce their status to an int and share
 * IsNormalCode, so the two libraries cannot be judged differently.
 */
#include "lib/grpcutils/error.h"

#include <string>

namespace zintra::grpcutils {
namespace {

// The Abseil constants serve for gRPC codes too, since the numbers agree: 0, 9 and 8.
bool IsNormalCode(int code) {
  return code == static_cast<int>(absl::StatusCode::kOk) ||
         code == static_cast<int>(absl::StatusCode::kFailedPrecondition) ||
         code == static_cast<int>(absl::StatusCode::kResourceExhausted);
}

// Canonical codes run from OK (0) to UNAUTHENTICATED (16) in both libraries.
bool IsCanonical(int code) { return code >= 0 && code <= 16; }

}  // namespace

grpc::Status GrpcNormalError(std::string_view msg) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(msg));
}

bool IsNormalError(const grpc::Status& s) { return IsNormalCode(s.error_code()); }

bool IsNormalError(const absl::Status& s) { return IsNormalCode(static_cast<int>(s.code())); }

grpc::Status ToGrpcStatus(const absl::Status& s) {
  if (s.ok()) return grpc::Status::OK;
  const int code = static_cast<int>(s.code());
  // The range check comes before the cast: code 99 becomes UNKNOWN, while the message is kept.
  return grpc::Status(
      IsCanonical(code) ? static_cast<grpc::StatusCode>(code) : grpc::StatusCode::UNKNOWN,
      std::string(s.message()));
}

absl::Status ToAbslStatus(const grpc::Status& s) {
  if (s.ok()) return absl::OkStatus();
  const int code = s.error_code();
  return absl::Status(
      IsCanonical(code) ? static_cast<absl::StatusCode>(code) : absl::StatusCode::kUnknown,
      s.error_message());
}

}  // namespace zintra::grpcutils
