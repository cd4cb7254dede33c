// RETURN_IF_ERROR and ASSIGN_OR_RETURN for absl::Status / absl::StatusOr.
//
// The Abseil release on Debian 12 does not ship these, so the project keeps its own.
#ifndef RZ_CORE_STATUS_MACROS_H_
#define RZ_CORE_STATUS_MACROS_H_

#include "absl/status/status.h"
#include "absl/status/statusor.h"

#define RZ_STATUS_CONCAT_INNER_(a, b) a##b
#define RZ_STATUS_CONCAT_(a, b) RZ_STATUS_CONCAT_INNER_(a, b)

// Evaluates `expr` (an absl::Status) and returns it from the enclosing function when it is
// not OK.
#define RETURN_IF_ERROR(expr)                \
  do {                                       \
    ::absl::Status rz_status_ = (expr);      \
    if (!rz_status_.ok()) return rz_status_; \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): evaluates `expr` (an absl::StatusOr<T>); on error returns its
// status from the enclosing function, otherwise moves the value into `lhs` (which may be a
// declaration such as `auto x`).
#define ASSIGN_OR_RETURN(lhs, expr) \
  RZ_ASSIGN_OR_RETURN_IMPL_(RZ_STATUS_CONCAT_(rz_statusor_, __LINE__), lhs, expr)

#define RZ_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).status();  \
  lhs = std::move(tmp).value()

#endif  // RZ_CORE_STATUS_MACROS_H_
