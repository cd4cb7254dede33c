// Text forms that the agent writes into log lines, error texts and reports.
//
//   FormatDuration   1.5s, 2m3.25s, 850.3ms, 1h0m0s, 0s, 1.5µs, -2s
//   Quote            "a\tb\"c" (double-quoted, backslash escapes, printable UTF-8 kept)
//   EscapeNonPrintable a\x0ab (bytes outside printable ASCII as \xHH, no quotes)
//   FormatFloat      shortest text that reads back as the same value: 2.5, 1e+06, 1e-05
//   FormatLogTime    2024/03/15 13:42:07 (local time, the log line prefix)
//   FormatBackupStamp 20240315.1342 (UTC, the log file backup suffix)
//   FormatTimeText   2024-03-15T13:42:07.25+01:00 (local time with zone offset, for messages)
//   ValueText        the default text of one value (what %v prints)
//   Sprint, Sprintln joins values into one message
//
// All functions are thread-safe and have no state.
#ifndef RZ_CORE_TEXT_H_
#define RZ_CORE_TEXT_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"

namespace rz {

namespace text_internal {
std::string FormatDurationNanos(int64_t ns);
}  // namespace text_internal

// FormatDuration(d) returns `d` as hours, minutes and seconds with the smallest units
// needed, fractions without trailing zeros: "1h0m0s", "2m3.25s", "1.5s". Durations under one
// second use one of "ms", "µs" (U+00B5) or "ns": "850.3ms", "1.5µs", "12ns". Zero is "0s";
// negative durations get a leading "-". Takes absl::Duration or any std::chrono duration.
// The resolution is one nanosecond (finer parts are truncated); infinite durations print as
// the largest representable one.
//
// It is a function object rather than a function so that an unqualified call inside
// namespace rz never meets absl::FormatDuration through argument-dependent lookup.
struct FormatDurationFn {
  std::string operator()(absl::Duration d) const {
    return text_internal::FormatDurationNanos(absl::ToInt64Nanoseconds(d));
  }
  template <typename Rep, typename Period>
  std::string operator()(std::chrono::duration<Rep, Period> d) const {
    return (*this)(absl::FromChrono(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
  }
};
inline constexpr FormatDurationFn FormatDuration{};

// Returns `s` in double quotes. Backslash and double quote are escaped with a backslash;
// \a \b \f \n \r \t \v use their short escapes; other control bytes and bytes that are not
// part of valid UTF-8 become \xHH; other non-printable characters (non-ASCII spaces,
// format characters, private use, non-characters) become \uHHHH or \UHHHHHHHH. Every
// other valid UTF-8 sequence is kept as it is. Hex digits are lower case.
std::string Quote(std::string_view s);

// Returns `s` with every byte outside printable ASCII (0x20..0x7e) written as \xHH (lower
// case), for outside text such as metric names in log lines: a line feed in a name cannot
// start a forged line. Printable text comes back unchanged.
std::string EscapeNonPrintable(std::string_view s);

// Returns the shortest decimal text that reads back as `v`, in exponent form ("1e+06",
// "1.5e-07") when the decimal exponent is below -4 or at least 6, else plain ("123456.7",
// "0.0001", "3"). Infinities are "+Inf" and "-Inf", not-a-number is "NaN".
std::string FormatFloat(double v);
std::string FormatFloat(float v);

// Returns `t` as "YYYY/MM/DD hh:mm:ss" in `tz` (the local time zone by default).
std::string FormatLogTime(absl::Time t, absl::TimeZone tz = absl::LocalTimeZone());

// Returns `t` in UTC as "YYYYMMDD.hhmm".
std::string FormatBackupStamp(absl::Time t);

// Returns `t` as "YYYY-MM-DDThh:mm:ss[.fraction]±hh:mm" in `tz` (the local time zone by
// default), the fraction without trailing zeros and left out when zero.
std::string FormatTimeText(absl::Time t, absl::TimeZone tz = absl::LocalTimeZone());

namespace text_internal {

template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <typename T>
inline constexpr bool kIsChronoDuration = false;
template <typename Rep, typename Period>
inline constexpr bool kIsChronoDuration<std::chrono::duration<Rep, Period>> = true;

}  // namespace text_internal

// True for the value types that ValueText prints as text (strings and characters). Sprint
// puts no space next to them.
template <typename T>
inline constexpr bool kIsTextValue =
    (std::is_convertible_v<const T&, std::string_view> && !std::is_null_pointer_v<T>) ||
    std::is_same_v<T, absl::string_view> || std::is_same_v<T, char>;

// Appends the default text form of `v` to `out`:
//   strings as they are; a char as that character; bool as "true"/"false"; integers in
//   decimal; floating point with FormatFloat; absl::Duration and std::chrono durations with
//   FormatDuration; absl::Time with FormatTimeText; absl::Status as "<nil>" when OK, else
//   its message; exceptions as what(); values with a String() method as its result;
//   nullptr as "<nil>" and other pointers as 0x-prefixed hex addresses.
template <typename T>
void AppendValueText(std::string* out, const T& v) {
  if constexpr (std::is_null_pointer_v<T>) {
    out->append("<nil>");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        out->append("<nil>");
        return;
      }
    }
    out->append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, absl::string_view>) {
    out->append(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, char>) {
    out->push_back(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out->append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) < sizeof(int)) {
      absl::StrAppend(out, static_cast<int>(v));
    } else {
      absl::StrAppend(out, v);
    }
  } else if constexpr (std::is_enum_v<T>) {
    absl::StrAppend(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    out->append(FormatFloat(v));
  } else if constexpr (std::is_same_v<T, absl::Duration>) {
    out->append(FormatDuration(v));
  } else if constexpr (text_internal::kIsChronoDuration<T>) {
    out->append(FormatDuration(v));
  } else if constexpr (std::is_same_v<T, absl::Time>) {
    out->append(FormatTimeText(v));
  } else if constexpr (std::is_same_v<T, absl::Status>) {
    if (v.ok()) {
      out->append("<nil>");
    } else {
      absl::string_view m = v.message();
      out->append(m.data(), m.size());
    }
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    out->append(v.what());
  } else if constexpr (text_internal::HasStringMethod<T>) {
    out->append(v.String());
  } else if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) {
      out->append("<nil>");
    } else {
      absl::StrAppendFormat(out, "%p", static_cast<const void*>(v));
    }
  } else {
    static_assert(sizeof(T) == 0, "AppendValueText: no text form for this type");
  }
}

// Returns the default text form of `v` (see AppendValueText).
template <typename T>
std::string ValueText(const T& v) {
  std::string s;
  AppendValueText(&s, v);
  return s;
}

// Concatenates the text forms of the values, with a space between two neighbours only
// when neither of them is a text: Sprint("a", 1, 2, "b") is "a1 2b".
template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string s;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& v) {
    constexpr bool text = kIsTextValue<std::decay_t<decltype(v)>>;
    if (!first && !text && !prev_text) s.push_back(' ');
    AppendValueText(&s, v);
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  (void)one;
  return s;
}

// Joins the text forms of the values with single spaces and appends a line end:
// Sprintln("a", 1, "b") is "a 1 b\n".
template <typename... Args>
std::string Sprintln(const Args&... args) {
  std::string s;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) s.push_back(' ');
    AppendValueText(&s, v);
    first = false;
  };
  (one(args), ...);
  (void)one;
  s.push_back('\n');
  return s;
}

}  // namespace rz

#endif  // RZ_CORE_TEXT_H_
