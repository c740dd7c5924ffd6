// Error propagation helpers for absl::Status / absl::StatusOr.
//
// ZINTRA_RETURN_IF_ERROR(expr): evaluates expr (an absl::Status) and returns it from the
// enclosing function when it is not OK.
// ZINTRA_ASSIGN_OR_RETURN(lhs, expr): evaluates expr (an absl::StatusOr<T>); on error returns
// its status, otherwise moves the value into lhs (which may be a declaration).
#pragma once

#include "absl/status/status.h"
#include "absl/status/statusor.h"

#define ZINTRA_STATUS_CONCAT_INNER_(a, b) a##b
#define ZINTRA_STATUS_CONCAT_(a, b) ZINTRA_STATUS_CONCAT_INNER_(a, b)

#define ZINTRA_RETURN_IF_ERROR(expr)                 \
  do {                                               \
    ::absl::Status zintra_status_ = (expr);          \
    if (!zintra_status_.ok()) return zintra_status_; \
  } while (0)

#define ZINTRA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return std::move(tmp).status();      \
  lhs = std::move(tmp).value()

#define ZINTRA_ASSIGN_OR_RETURN(lhs, expr) \
  ZINTRA_ASSIGN_OR_RETURN_IMPL_(ZINTRA_STATUS_CONCAT_(zintra_statusor_, __LINE__), lhs, expr)
