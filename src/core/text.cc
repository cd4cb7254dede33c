/*
 * Turns durations, strings, floating-point values and times into text for logs and messages.
 * Durations are built backwards from the end of a local buffer, smallest unit first, with
 * PutFraction and PutInt each handing back the new start. Quote walks its input one UTF-8 sequence
 * at a time: DecodeRune validates it, IsPrint decides whether it is kept, and AppendHex writes the
 * escapes. Floating-point text is chosen by looking at the exponent of the scientific form.
 */
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace rz {
namespace {

// Writes the fraction v % 10^prec (as ".ddd", trailing zeros and the dot left out when
// nothing remains) in front of `end` and returns the new start; *v becomes v / 10^prec.
char* PutFraction(char* end, uint64_t* v, int prec) {
  // Digits come out lowest first, and print stays false until the first non-zero one, which drops
  // trailing zeros. With *v = 1500 and prec = 3 the two zeros are skipped, ".5" is written and *v
  // ends as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(*v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* PutInt(char* end, uint64_t v) {
  // The loop below writes nothing for 0, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

// Decodes one UTF-8 sequence at the start of `s` (not empty). Returns its length and sets
// *rune, or returns 0 when the bytes are not valid UTF-8 (overlong forms, surrogates and
// values above U+10FFFF are invalid).
int DecodeRune(std::string_view s, char32_t* rune) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The length test comes first, so a sequence cut off at the end of `s` is rejected without
  // reading past it.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  // 0x80 to 0xBF are continuation bytes with no lead, and 0xC0 and 0xC1 could only start overlong
  // forms of ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (!cont(1)) return 0;
    *rune = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    char32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    char32_t r =
        ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

// Both ends are inclusive; a single character has lo equal to hi.
struct Range {
  char32_t lo, hi;
};

// Characters outside the ASCII range that are not printed as they are: controls, spaces
// other than U+0020, line and paragraph separators, format characters, private use,
// non-characters and the unassigned planes 4 to 13. Other unassigned code points are
// treated as printable.
constexpr Range kNonPrintable[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// The search stops at the first range that starts above r, so kNonPrintable must stay sorted and
// free of overlaps. For U+00E9 the first two ranges end below it and the third starts at 0x600, so
// it is printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNonPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits of v, highest first and zero-padded: 0xA with 2 digits is
// "0a". Higher bits are dropped, so the caller picks a width that fits.
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out->push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Kept generic so that a float is formatted at its own precision: 0.1f gives "0.1", while widening
// it to double first would expose extra digits.
template <typename T>
std::string FormatFloatImpl(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', sci.ptr - buf));
  int exp = 0;
  // std::from_chars rejects a leading '+', so it is stepped over; a '-' is left in place for it to
  // parse.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), sci.ptr, exp);
  // 123456.7 has exponent 5 and is printed plain, 1000000 has exponent 6 and keeps the exponent
  // form. The plain form overwrites buf, so `e` and `sci` must not be used after it.
  if (v == 0 || (exp >= -4 && exp < 6)) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return std::string(buf, sci.ptr);
}

}  // namespace

namespace text_internal {

std::string FormatDurationNanos(int64_t ns) {
  bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t well defined; its magnitude, 2^63,
  // has no signed counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    *--p = 's';
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      *--p = 'n';
    } else if (u < 1000000) {
      // Since the text grows backwards, the two bytes of the micro sign are stored last byte
      // first.
      prec = 3;
      *--p = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      *--p = '\xC2';
    } else {
      prec = 6;
      *--p = 'm';
    }
    // 850300000 ns has prec 6: PutFraction writes ".3" and leaves 850 in u, giving "850.3ms".
    p = PutFraction(p, &u, prec);
    p = PutInt(p, u);
  } else {
    *--p = 's';
    // Dividing out nine digits leaves whole seconds in u. For 123250000000 ns that writes ".25"
    // and leaves 123, which becomes 3 seconds and 2 minutes: "2m3.25s".
    p = PutFraction(p, &u, 9);
    p = PutInt(p, u % 60);
    u /= 60;
    // This tests the total minutes left, not the minutes shown, so 3600 seconds leaves 60 and
    // prints "0m" before the hour is added.
    if (u > 0) {
      *--p = 'm';
      p = PutInt(p, u % 60);
      u /= 60;
      if (u > 0) {
        *--p = 'h';
        p = PutInt(p, u);
      }
    }
  }
  if (neg) *--p = '-';
  return std::string(p, end);
}

}  // namespace text_internal

std::string EscapeNonPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // A plain char may be signed, and bytes from 0x80 up would then give a negative index into
    // kHex.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append({'\\', 'x', kHex[c >> 4], kHex[c & 15]});
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r = 0;
    int n = DecodeRune(s, &r);
    // Just one byte is consumed on failure, so decoding can pick up again at the next one. The
    // bytes E2 82 followed by 'A' become \xe2\x82A, with the 'A' intact.
    if (n == 0) {
      out.append("\\x");
      AppendHex(&out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    // Both characters count as printable, so this test has to come before IsPrint.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            AppendHex(&out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(&out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(&out, r, 8);
          }
      }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double v) { return FormatFloatImpl(v); }
std::string FormatFloat(float v) { return FormatFloatImpl(v); }

std::string FormatLogTime(absl::Time t, absl::TimeZone tz) {
  absl::CivilSecond c = absl::ToCivilSecond(t, tz);
  return absl::StrFormat("%04d/%02d/%02d %02d:%02d:%02d", c.year(), c.month(), c.day(), c.hour(),
                         c.minute(), c.second());
}

std::string FormatBackupStamp(absl::Time t) {
  absl::CivilMinute c = absl::ToCivilMinute(t, absl::UTCTimeZone());
  return absl::StrFormat("%04d%02d%02d.%02d%02d", c.year(), c.month(), c.day(), c.hour(),
                         c.minute());
}

std::string FormatTimeText(absl::Time t, absl::TimeZone tz) {
  // %E*S prints the seconds with as many fraction digits as needed, and %Ez puts the colon in the
  // zone offset.
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E*S%Ez", t, tz);
}

}  // namespace rz
