/*
 * Checks the normal-error classification and the status conversions together. The table runs each
 * code through both IsNormalError overloads, the Abseil one by way of ToAbslStatus, so a
 * conversion that changed the class of a code would fail there as well.
 */
#include "lib/grpcutils/error.h"

#include "gtest/gtest.h"

namespace zintra::grpcutils {
namespace {

TEST(ErrorTest, GrpcNormalError) {
  const grpc::Status s = GrpcNormalError("agent id not set");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "agent id not set");
  EXPECT_TRUE(IsNormalError(s));
}

TEST(ErrorTest, IsNormalError) {
  const struct {
    grpc::StatusCode code;
    bool normal;
  } cases[] = {
      {grpc::StatusCode::OK, true},
      {grpc::StatusCode::FAILED_PRECONDITION, true},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, true},
      {grpc::StatusCode::UNKNOWN, false},
      {grpc::StatusCode::UNAVAILABLE, false},
      {grpc::StatusCode::DEADLINE_EXCEEDED, false},
      {grpc::StatusCode::CANCELLED, false},
      {grpc::StatusCode::INTERNAL, false},
      {grpc::StatusCode::PERMISSION_DENIED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // OK takes the ready-made constant, so that row carries no message; the others get a dummy
    // text, which the classification must ignore.
    const grpc::Status g =
        c.code == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(c.code, "x");
    EXPECT_EQ(IsNormalError(g), c.normal);
    EXPECT_EQ(IsNormalError(ToAbslStatus(g)), c.normal);
  }
  // A plain local error is not normal.
  EXPECT_FALSE(IsNormalError(absl::UnknownError("no avaliable connection")));
}

TEST(ErrorTest, ConversionKeepsCodeAndMessage) {
  const absl::Status a = absl::ResourceExhaustedError("rate limited");
  const grpc::Status g = ToGrpcStatus(a);
  EXPECT_EQ(g.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(g.error_message(), "rate limited");
  // Abseil equality compares code and message, so this one line covers the whole round trip.
  EXPECT_EQ(ToAbslStatus(g), a);
  // OK takes an early return in both directions, apart from the cast, and so needs checks of its
  // own.
  EXPECT_TRUE(ToGrpcStatus(absl::OkStatus()).ok());
  EXPECT_TRUE(ToAbslStatus(grpc::Status::OK).ok());
  // A code outside the canonical range cannot travel as such.
  EXPECT_EQ(ToGrpcStatus(absl::Status(static_cast<absl::StatusCode>(99), "odd")).error_code(),
            grpc::StatusCode::UNKNOWN);
}

}  // namespace
}  // namespace zintra::grpcutils
