#include "config/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "absl/strings/str_cat.h"
#include "config/internal/text.h"
#include "core/text.h"

namespace rz::config {
namespace {

absl::Status Syntax() { return absl::InvalidArgumentError("invalid syntax"); }
absl::Status Range() { return absl::InvalidArgumentError("value out of range"); }

// Underscores may separate digits, or the base prefix from a digit: 1_000, 0x_1F.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Magnitude of an unsigned literal with an optional base prefix (0x, 0o, 0b, or a leading 0
// for octal). Out of range when it does not fit in 64 bits.
absl::StatusOr<uint64_t> ParseMagnitude(std::string_view text) {
  std::string stripped;
  std::string_view s = text;
  if (s.find('_') != std::string_view::npos) {
    if (!UnderscoresOk(s)) return Syntax();
    for (char c : s) {
      if (c != '_') stripped.push_back(c);
    }
    s = stripped;
  }
  if (s.empty()) return Syntax();
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return Syntax();
  }
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ptr != s.data() + s.size()) {
    // from_chars stops at the first foreign character; an out-of-range number still has to
    // be made of valid digits to count as a range error.
    return Syntax();
  }
  if (ec == std::errc::result_out_of_range) return Range();
  if (ec != std::errc()) return Syntax();
  return v;
}

}  // namespace

absl::StatusOr<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Syntax();
}

absl::StatusOr<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = ParseMagnitude(s);
  if (!m.ok()) return m.status();
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (*m > kLimit) return Range();
    return static_cast<int64_t>(0 - *m);
  }
  if (*m >= kLimit) return Range();
  return static_cast<int64_t>(*m);
}

absl::StatusOr<uint64_t> ParseUint(std::string_view s) { return ParseMagnitude(s); }

absl::StatusOr<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+') return Syntax();
  if (body.size() > 1 && body[0] == '-' && body[1] == '+') return Syntax();
  double v = 0;
  const auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ptr != body.data() + body.size()) return Syntax();
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as (nearly) zero; overflow is an error. from_chars leaves `v` alone
    // here, so strtod tells the two apart.
    const double w = std::strtod(std::string(body).c_str(), nullptr);
    if (std::isinf(w)) return Range();
    return w;
  }
  if (ec != std::errc()) return Syntax();
  return v;
}

absl::StatusOr<absl::Duration> ParseDuration(std::string_view s) {
  auto nanos = internal::ParseDuration(s);
  if (!nanos.ok()) return nanos.status();
  return absl::Nanoseconds(*nanos);
}

std::string FormatFloat(double v) { return rz::FormatFloat(v); }

std::string FormatDuration(absl::Duration d) { return rz::FormatDuration(d); }

absl::Status Bundle::Select(std::string_view group) {
  if (options_.find(std::string(group)) == options_.end()) {
    return absl::InvalidArgumentError("invalid bundle value " + std::string(group));
  }
  selected_ = std::string(group);
  return absl::OkStatus();
}

std::map<std::string, std::string> Bundle::Get() const {
  std::map<std::string, std::string> out;
  if (selected_.empty()) return out;
  auto it = options_.find(selected_);
  if (it == options_.end()) return out;
  for (const std::string& entry : it->second) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out[entry] = "true";
    } else {
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return out;
}

absl::Status StringValue::Set(std::string_view text) {
  *p_ = std::string(text);
  return absl::OkStatus();
}

absl::Status BoolValue::Set(std::string_view text) {
  auto v = ParseBool(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return absl::OkStatus();
}

absl::Status IntValue::Set(std::string_view text) {
  auto v = ParseInt(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return absl::OkStatus();
}

std::string IntValue::String() const { return absl::StrCat(*p_); }

absl::Status UintValue::Set(std::string_view text) {
  auto v = ParseUint(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return absl::OkStatus();
}

std::string UintValue::String() const { return absl::StrCat(*p_); }

absl::Status FloatValue::Set(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return absl::OkStatus();
}

absl::Status DurationValue::Set(std::string_view text) {
  auto v = ParseDuration(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return absl::OkStatus();
}

}  // namespace rz::config
