// Text helpers of the configuration framework: the duration syntax (5s, 1m30s, 300ms) and
// the bits of JSON that the reports write. Quoting, float and duration text forms come from
// core/text.h. Not for use outside src/config/.
#ifndef RZ_CONFIG_INTERNAL_TEXT_H_
#define RZ_CONFIG_INTERNAL_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace rz::config::internal {

// Parses the duration syntax: an optional sign, then one or more decimal numbers (with an
// optional fraction), each followed by a unit ns, us (µs, μs), ms, s, m or h. "0" alone is
// zero. Returns InvalidArgument on bad syntax, unknown units or overflow.
absl::StatusOr<int64_t> ParseDuration(std::string_view s);

// Appends `s` as a JSON string: quotes, backslashes and control characters escaped,
// U+2028 and U+2029 as \u2028 and \u2029, invalid UTF-8 bytes as \ufffd; <, > and & stay.
void AppendJsonString(std::string* out, std::string_view s);

// Re-indents compact JSON: each element on its own line, `indent` repeated per level,
// ": " after member names, empty objects and arrays kept as {} and []. Whitespace at the end
// of `json` (the line end) is kept.
std::string IndentJson(std::string_view json, std::string_view indent);

}  // namespace rz::config::internal

#endif  // RZ_CONFIG_INTERNAL_TEXT_H_
