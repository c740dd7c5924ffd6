// Error classes shared by every gRPC endpoint.
//
// A "normal" error is one that a peer answers on purpose (a refusal of its own managers, or a
// rate limit) and that therefore must not count against the connection it came over:
// FAILED_PRECONDITION and RESOURCE_EXHAUSTED. Every other status, including UNKNOWN (what a
// plain error becomes on the wire), is a connection failure.
//
// absl::Status and grpc::Status share their canonical codes, so conversion keeps code and
// message one to one. Local errors that must count as failures are created with a code other
// than the two normal ones (plain errors use UNKNOWN).
//
// All functions are stateless and thread-safe.
#pragma once

#include <string_view>

#include "absl/status/status.h"
#include "grpcpp/support/status.h"

namespace zintra::grpcutils {

// A FAILED_PRECONDITION status with `msg`; handlers report failures of their own managers
// with it.
grpc::Status GrpcNormalError(std::string_view msg);

// True for OK, FAILED_PRECONDITION and RESOURCE_EXHAUSTED.
bool IsNormalError(const grpc::Status& s);
bool IsNormalError(const absl::Status& s);

// Same code (codes outside the canonical range become UNKNOWN) and message.
grpc::Status ToGrpcStatus(const absl::Status& s);
absl::Status ToAbslStatus(const grpc::Status& s);

}  // namespace zintra::grpcutils
