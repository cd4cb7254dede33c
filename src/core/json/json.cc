#include "core/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace rz::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// kPlain[b] is true for the ASCII bytes that are copied as they are.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

char* Put(char* p, const char* s, size_t n) {
  std::memcpy(p, s, n);
  return p + n;
}

char* WriteEscapedAscii(char* p, unsigned char c) {
  switch (c) {
    case '"':
      return Put(p, "\\\"", 2);
    case '\\':
      return Put(p, "\\\\", 2);
    case '\b':
      return Put(p, "\\b", 2);
    case '\f':
      return Put(p, "\\f", 2);
    case '\n':
      return Put(p, "\\n", 2);
    case '\r':
      return Put(p, "\\r", 2);
    case '\t':
      return Put(p, "\\t", 2);
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      return Put(p, esc, 6);
    }
  }
}

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Returns the length of the valid UTF-8 sequence that starts at s[i] (a byte >= 0x80), or 0
// when it is not valid (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && IsCont(b(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1);
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && IsCont(b(i + 2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = b(i + 1);
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && IsCont(b(i + 2)) && IsCont(b(i + 3)) ? 4 : 0;
  }
  return 0;
}

// Writes v (finite, 1e15 <= |v| < 1e21) in plain notation with its shortest digits.
char* WritePlainFromScientific(char* p, double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, r.ptr - buf);  // [-]d[.ddd]e+XX
  const size_t e_pos = s.find('e');
  int exp10 = 0;
  std::from_chars(s.data() + e_pos + 2, s.data() + s.size(), exp10);
  std::string_view mant = s.substr(0, e_pos);
  if (mant.front() == '-') {
    *p++ = '-';
    mant.remove_prefix(1);
  }
  char digits[24];
  size_t nd = 0;
  for (char ch : mant) {
    if (ch != '.') digits[nd++] = ch;
  }
  const size_t int_digits = static_cast<size_t>(exp10) + 1;  // exp10 is 15..20
  if (nd > int_digits) {                                     // 1000000000000000.1
    p = std::copy(digits, digits + int_digits, p);
    *p++ = '.';
    return std::copy(digits + int_digits, digits + nd, p);
  }
  p = std::copy(digits, digits + nd, p);
  return std::fill_n(p, int_digits - nd, '0');
}

// Values with few decimals (1234, 12.5, 0.25) are most of what the agent sends. For them the
// shortest text is found without the general algorithm: v has a text with d fraction digits
// that reads back to v when n / 10^d, computed in doubles, equals v for n = round(v * 10^d).
// Keeping |v| * 10^d below 2^50 makes the spacing of doubles near v less than 10^-d / 4, so
// at most one such text exists for each d; the smallest d that works therefore gives the
// shortest text, which is also the one the general algorithm prints.
constexpr double kShortDecimalLimit = 1125899906842624.0;  // 2^50
constexpr int kMaxShortDecimals = 8;
constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
constexpr uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Writes v (0 < |v| = a < 2^50) with its shortest digits when it has at most
// kMaxShortDecimals of them after the point; returns nullptr otherwise.
char* WriteShortDecimal(char* p, double v, double a) {
  // If some n / 10^d reads back to a (d <= kMaxShortDecimals), then a * 10^kMaxShortDecimals,
  // computed in doubles, is the whole number n * 10^(kMaxShortDecimals - d) up to two
  // roundings, each off by at most 2^-53 of the value. A product further than twice that
  // from every whole number rules out all d at the cost of one multiplication; full-precision
  // values (2/3, 1/7) almost always are.
  const double full = a * kPow10[kMaxShortDecimals];
  if (full < 0x1p62) {
    const auto nearest = static_cast<double>(static_cast<uint64_t>(full + 0.5));
    if (std::fabs(full - nearest) > full * 0x1p-51) return nullptr;
  }
  for (int d = 0; d <= kMaxShortDecimals; ++d) {
    const double scaled = a * kPow10[d];
    if (scaled >= kShortDecimalLimit) return nullptr;
    const auto n = static_cast<uint64_t>(std::llround(scaled));
    if (static_cast<double>(n) / kPow10[d] != a) continue;
    if (v < 0) *p++ = '-';
    if (d == 0) return std::to_chars(p, p + 20, n).ptr;
    p = std::to_chars(p, p + 20, n / kPow10Int[d]).ptr;
    *p++ = '.';
    uint64_t frac = n % kPow10Int[d];
    for (int i = d - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    return p + d;
  }
  return nullptr;
}

}  // namespace

char* WriteString(char* p, std::string_view s) {
  *p++ = '"';
  size_t start = 0;  // start of the run of bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      p = Put(p, s.data() + start, i - start);
      p = WriteEscapedAscii(p, c);
      start = ++i;
      continue;
    }
    const size_t n = Utf8Length(s, i);
    if (n == 0) {
      p = Put(p, s.data() + start, i - start);
      p = Put(p, "\\ufffd", 6);
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      p = Put(p, s.data() + start, i - start);
      p = Put(p, s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  p = Put(p, s.data() + start, s.size() - start);
  *p++ = '"';
  return p;
}

void AppendString(std::string* out, std::string_view s) {
  const size_t old = out->size();
  out->resize(old + MaxStringLength(s.size()));
  char* end = WriteString(out->data() + old, s);
  out->resize(end - out->data());
}

void AppendUint(std::string* out, uint64_t v) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendInt(std::string* out, int64_t v) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

absl::Status AppendDouble(std::string* out, double v) {
  if (!std::isfinite(v)) {
    return absl::InvalidArgumentError(std::isnan(v) ? "json: unsupported value: NaN"
                                      : v > 0       ? "json: unsupported value: +Inf"
                                                    : "json: unsupported value: -Inf");
  }
  char buf[kMaxDoubleLength];
  out->append(buf, WriteDouble(buf, v));
  return absl::OkStatus();
}

char* WriteDouble(char* p, double v) {
  const double a = std::fabs(v);
  if (a < kShortDecimalLimit && a >= 1e-6) {
    char* end = WriteShortDecimal(p, v, a);
    if (end != nullptr) return end;
  } else if (a == 0 && !std::signbit(v)) {
    *p = '0';
    return p + 1;
  }
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exponent && a >= 1e15) {
    // Fixed notation would print every integer digit exactly (123456789012345683968); the
    // shortest digits are those of the exponent form, padded with zeros.
    return WritePlainFromScientific(p, v);
  }
  char* const end =
      std::to_chars(p, p + kMaxDoubleLength, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed)
          .ptr;
  const size_t n = end - p;
  // e-07 -> e-7
  if (exponent && n >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    return end - 1;
  }
  return end;
}

std::string FormatDouble(double v) {
  std::string s;
  AppendDouble(&s, v).IgnoreError();
  return s;
}

void Writer::Double(double v) {
  Separate();
  absl::Status s = AppendDouble(out_, v);
  if (!s.ok()) {
    out_->append("null");
    if (status_.ok()) status_ = std::move(s);
  }
  need_comma_ = true;
}

}  // namespace rz::json
