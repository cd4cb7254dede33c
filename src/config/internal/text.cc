/*
 * Turns duration text into nanoseconds and writes or re-indents JSON text. The three public
 * functions share no state and can be called in any order. AppendJsonString relies on DecodeRune
 * to walk its input by code point, while IndentJson works on single bytes and expects well-formed
 * JSON, since it tracks nesting without checking it.
 */
#include "config/internal/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"

namespace rz::config::internal {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets *len, or returns -1
// with *len = 1 for an invalid byte (bad lead, bad continuation, overlong, surrogate or
// beyond U+10FFFF).
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  // The caller must pass i < s.size(). The unsigned cast keeps bytes from 0x80 up from turning
  // negative in the comparisons.
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  int n;
  int32_t r;
  // Starting at 0xC2 rules out two-byte overlong forms, which is why the check after the loop
  // tests only lengths 3 and 4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (int k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 80 A8 goes 0x2, 0x80, 0x2028.
    r = (r << 6) | (b & 0x3F);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return -1;
  }
  *len = n;
  return r;
}

}  // namespace

absl::StatusOr<int64_t> ParseDuration(std::string_view text) {
  auto invalid = [&](const std::string& why) {
    return absl::InvalidArgumentError(why + " in duration " + rz::Quote(text));
  };
  // This is 2^63, one more than int64_t can hold, because the magnitude of the lowest negative
  // value must fit; the positive limit is applied at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return invalid("no number");
  uint64_t total = 0;
  // Each round consumes one number with its unit: "1m30s" adds 60000000000 and then 30000000000. A
  // sign is accepted only before the first number.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid("expected a number");
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so the product plus a digit still fits in 64 bits and the
      // exact comparison below can be trusted to see it.
      if (v > (kMax - 1) / 10) return invalid("overflow");
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid("overflow");
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are consumed and ignored.
    uint64_t f = 0;
    // Counts the fraction's digits as a power of ten: "1.5s" gives v = 1, f = 5, scale = 10, hence
    // 1000000000 + 500000000.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflowed = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Keep consuming digits, or the leftovers would be read as the next number and the unit
        // reported missing.
        if (overflowed) continue;
        if (f > (kMax - 1) / 10) {
          overflowed = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflowed = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return invalid("expected a number");
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return invalid("missing unit");
    // The unit runs up to the next digit or point, so a space becomes part of it and "1 s" fails
    // as an unknown unit.
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000ULL;
    } else if (unit_text == "m") {
      unit = 60 * 1000000000ULL;
    } else if (unit_text == "h") {
      unit = 3600 * 1000000000ULL;
    } else {
      return invalid("unknown unit " + rz::Quote(unit_text));
    }
    // Dividing the limit tests the product without computing it, as the multiplication itself
    // could wrap.
    if (v > kMax / unit) return invalid("overflow");
    v *= unit;
    if (f > 0) {
      // The cast drops anything below a nanosecond, so "0.5ns" adds 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid("overflow");
    }
    total += v;
    if (total > kMax) return invalid("overflow");
  }
  // Negated while unsigned, so a total of 2^63 becomes the lowest int64_t without signed overflow.
  if (neg) return static_cast<int64_t>(0 - total);
  if (total > kMax - 1) return invalid("overflow");
  return static_cast<int64_t>(total);
}

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t r = DecodeRune(s, i, &len);
    // Must come first, since -1 would also satisfy the `r < 0x20` test below. DecodeRune reports
    // length 1 here, so a cut-off sequence yields one escape per byte.
    if (r < 0) {
      out->append("\\ufffd");
    } else if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (r == '\n') {
      out->append("\\n");
    } else if (r == '\r') {
      out->append("\\r");
    } else if (r == '\t') {
      out->append("\\t");
    } else if (r < 0x20 || r == 0x2028 || r == 0x2029) {
      absl::StrAppendFormat(out, "\\u%04x", r);
    } else {
      // Copies the original bytes of the sequence, so valid UTF-8 passes through unescaped.
      out->append(s.substr(i, len));
    }
    i += len;
  }
  out->push_back('"');
}

std::string IndentJson(std::string_view json, std::string_view indent) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t begin = 0;
  while (begin < json.size() && is_space(json[begin])) ++begin;
  size_t end = json.size();
  while (end > begin && is_space(json[end - 1])) --end;
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  // Reads `depth` by reference: callers must adjust it before the call for the new line to get the
  // right indent.
  auto newline = [&] {
    out.push_back('\n');
    for (int k = 0; k < depth; ++k) out.append(indent);
  };
  for (size_t i = begin; i < end; ++i) {
    const char c = json[i];
    // Strings are copied in one piece so that braces, commas and spaces inside them are not
    // treated as structure. A backslash skips two bytes, which keeps an escaped quote from ending
    // the string.
    if (c == '"') {
      // Copy the whole string, escapes included.
      size_t j = i + 1;
      while (j < end && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
      out.append(json.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    if (is_space(c)) continue;
    switch (c) {
      case '{':
      case '[': {
        // Looks past whitespace for the closer, so "[ ]" comes out as "[]". Jumping `i` to the
        // closer bypasses the `--depth` case, matching the skipped `++depth`.
        size_t j = i + 1;
        while (j < end && is_space(json[j])) ++j;
        const char close = c == '{' ? '}' : ']';
        out.push_back(c);
        if (j < end && json[j] == close) {
          out.push_back(close);
          i = j;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break so that the closer lines up with the line that opened it:
        // with a two-space indent, the ']' in {"a":[1]} is indented by two, the 1 by four.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  // Puts back the trailing whitespace that the `end` scan set aside.
  out.append(json.substr(end));
  return out;
}

}  // namespace rz::config::internal
