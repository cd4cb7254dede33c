#include "core/json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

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
// 10^0 .. 10^17: the short decimals use the first nine, DigitCount all of them.
constexpr std::array<uint64_t, 18> MakePow10Int() {
  std::array<uint64_t, 18> t{};
  uint64_t v = 1;
  for (uint64_t& x : t) {
    x = v;
    v *= 10;
  }
  return t;
}
constexpr std::array<uint64_t, 18> kPow10Int = MakePow10Int();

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
    // Rounded to nearest: below 2^50 adding a half is exact.
    const auto n = static_cast<uint64_t>(scaled + 0.5);
    if (static_cast<double>(n) / kPow10[d] != a) continue;
    if (v < 0) *p++ = '-';
    if (d == 0) return std::to_chars(p, p + 20, n).ptr;
    p = std::to_chars(p, p + 20, n / kPow10Int[static_cast<size_t>(d)]).ptr;
    *p++ = '.';
    uint64_t frac = n % kPow10Int[static_cast<size_t>(d)];
    for (int i = d - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    return p + d;
  }
  return nullptr;
}

// Shortest digits of a double (Giulietti's Schubfach method): the decimal with the fewest
// digits in the interval of reals that round to v, the closest to v among those, ties to an
// even last digit. It finds them with three 128-bit products against a table of 10^-k,
// instead of the general algorithm's longer arithmetic.
namespace shortest {

constexpr int kKMin = -324;  // the range of k = floor(log10(2^q)) over all doubles
constexpr int kKMax = 292;
constexpr uint64_t kMask63 = (uint64_t{1} << 63) - 1;
constexpr uint64_t kHidden = uint64_t{1} << 52;  // the implicit bit of normal doubles

// floor(q log10(2)), floor(q log10(2) + log10(3/4)) and floor(e log2(10)), exact over the
// ranges used here.
int Flog10Pow2(int q) { return static_cast<int>((int64_t{q} * 661971961083) >> 41); }
int Flog10ThreeQuartersPow2(int q) {
  return static_cast<int>((int64_t{q} * 661971961083 - 274743187321) >> 41);
}
int Flog2Pow10(int e) { return static_cast<int>((int64_t{e} * 913124641741) >> 38); }

// g = floor(10^-k / 2^r) + 1 for the r that puts g in [2^125, 2^126), in two 63-bit halves:
// (g - 1) 2^r <= 10^-k < g 2^r.
struct Power {
  uint64_t hi;
  uint64_t lo;
};

// A non-negative integer in 32-bit limbs, least significant first: just enough arithmetic
// to compute the table once.
class BigUint {
 public:
  explicit BigUint(uint32_t v) : limbs_{v} {}
  static BigUint PowerOfTwo(int n) {
    BigUint b(0);
    b.limbs_.assign(static_cast<size_t>(n / 32 + 1), 0);
    b.limbs_.back() = uint32_t{1} << (n % 32);
    return b;
  }
  void MultiplyBy10() {
    uint64_t carry = 0;
    for (uint32_t& l : limbs_) {
      const uint64_t x = uint64_t{l} * 10 + carry;
      l = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<uint32_t>(carry));
  }
  void DivideBy10() {  // floor
    uint64_t rem = 0;
    for (size_t i = limbs_.size(); i-- > 0;) {
      const uint64_t x = (rem << 32) | limbs_[i];
      limbs_[i] = static_cast<uint32_t>(x / 10);
      rem = x % 10;
    }
    Trim();
  }
  int BitLength() const {
    return static_cast<int>(limbs_.size() - 1) * 32 + (32 - std::countl_zero(limbs_.back()));
  }
  // floor(this * 2^shift) for shift of either sign, as 128 bits (the result must fit).
  unsigned __int128 Shifted(int shift) const {
    unsigned __int128 r = 0;
    for (int bit = BitLength() - 1; bit >= 0; --bit) {
      const int to = bit + shift;
      if (to < 0) break;
      if ((limbs_[static_cast<size_t>(bit / 32)] >> (bit % 32)) & 1) {
        r |= static_cast<unsigned __int128>(1) << to;
      }
    }
    return r;
  }

 private:
  void Trim() {
    while (limbs_.size() > 1 && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<uint32_t> limbs_;
};

Power FromG(unsigned __int128 g) {
  return {static_cast<uint64_t>(g >> 63), static_cast<uint64_t>(g) & kMask63};
}

const std::array<Power, kKMax - kKMin + 1>& Powers() {
  static const auto* table = [] {
    auto* t = new std::array<Power, kKMax - kKMin + 1>;
    // 10^e for e = -k >= 0: g = floor(10^e * 2^(125 - floor(e log2 10))) + 1.
    BigUint ten(1);
    for (int e = 0; e <= -kKMin; ++e) {
      (*t)[static_cast<size_t>(-e - kKMin)] = FromG(ten.Shifted(125 - Flog2Pow10(e)) + 1);
      ten.MultiplyBy10();
    }
    // 10^e for e < 0: floor(2^m / 10^-e), divided by 10 once per step (nested floors of
    // divisions are the floor of the whole division), then shifted into place.
    constexpr int m = 1400;
    BigUint x = BigUint::PowerOfTwo(m);
    for (int e = -1; e >= -kKMax; --e) {
      x.DivideBy10();
      (*t)[static_cast<size_t>(-e - kKMin)] = FromG(x.Shifted(125 - Flog2Pow10(e) - m) + 1);
    }
    return t;
  }();
  return *table;
}

// floor(g * cp / 2^127), with its lowest bit set when the division was not exact.
uint64_t RoundToOdd(const Power& g, uint64_t cp) {
  const auto x1 = static_cast<uint64_t>((static_cast<unsigned __int128>(g.lo) * cp) >> 64);
  const unsigned __int128 y = static_cast<unsigned __int128>(g.hi) * cp;
  const auto y0 = static_cast<uint64_t>(y);
  const auto y1 = static_cast<uint64_t>(y >> 64);
  const uint64_t z = (y0 >> 1) + x1;
  const uint64_t vbp = y1 + (z >> 63);
  return vbp | (((z & kMask63) + kMask63) >> 63);
}

// The shortest decimal f * 10^e of a positive normal double v, f without trailing zeros.
void Digits(double v, uint64_t* f, int* e) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int q = static_cast<int>(bits >> 52) - 1075;
  const uint64_t c = kHidden | (bits & (kHidden - 1));
  const uint64_t out = c & 1;  // the interval's ends round to v when c is even
  const uint64_t cb = c << 2;
  const uint64_t cbr = cb + 2;
  uint64_t cbl;
  int k;
  if (c != kHidden || q == -1074) {
    cbl = cb - 2;
    k = Flog10Pow2(q);
  } else {  // a power of two above the subnormals: the gap below is half the gap above
    cbl = cb - 1;
    k = Flog10ThreeQuartersPow2(q);
  }
  const int h = q + Flog2Pow10(-k) + 2;
  const Power& g = Powers()[static_cast<size_t>(k - kKMin)];
  const uint64_t vb = RoundToOdd(g, cb << h);
  const uint64_t vbl = RoundToOdd(g, cbl << h);
  const uint64_t vbr = RoundToOdd(g, cbr << h);
  const uint64_t s = vb >> 2;
  // One digit fewer when exactly one of the two multiples of ten around v is in the
  // interval; otherwise s or s + 1, whichever is in it, or the closer (ties to even). Both
  // are worked out and one is picked without a branch: which one is as good as random.
  const auto s10 =
      static_cast<uint64_t>((static_cast<unsigned __int128>(s) * 1844674407370955168u) >> 64);
  const uint64_t sp10 = 10 * s10;  // floor(s / 10) * 10
  const bool upin = vbl + out <= sp10 << 2;
  const bool wpin = ((sp10 + 10) << 2) + out <= vbr;
  const bool shorter = (s >= 100) & (upin != wpin);
  const uint64_t t = s + 1;
  const bool uin = vbl + out <= s << 2;
  const bool win = (t << 2) + out <= vbr;
  const auto cmp = static_cast<int64_t>(vb - ((s + t) << 1));
  const bool take_s = uin != win ? uin : (cmp < 0) | ((cmp == 0) & ((s & 1) == 0));
  const uint64_t longer = take_s ? s : t;
  const uint64_t fewer = upin ? s10 : s10 + 1;
  uint64_t d = shorter ? fewer : longer;
  k += shorter ? 1 : 0;
  while (d % 10 == 0) {
    d /= 10;
    ++k;
  }
  *f = d;
  *e = k;
}

}  // namespace shortest

constexpr std::array<char, 200> MakeDigitPairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}
constexpr std::array<char, 200> kDigitPairs = MakeDigitPairs();

// Writes x < 10^8 as exactly 8 digits.
void Put8Digits(char* p, uint32_t x) {
  const uint32_t a = x / 10000;
  const uint32_t b = x % 10000;
  std::memcpy(p, &kDigitPairs[2 * (a / 100)], 2);
  std::memcpy(p + 2, &kDigitPairs[2 * (a % 100)], 2);
  std::memcpy(p + 4, &kDigitPairs[2 * (b / 100)], 2);
  std::memcpy(p + 6, &kDigitPairs[2 * (b % 100)], 2);
}

int DigitCount(uint64_t f) {  // 0 < f < 10^17
  // floor(log10(f)) is floor(log2(f)) * log10(2) rounded down, or one more.
  const int n = ((63 - std::countl_zero(f)) * 1233 >> 12) + 1;
  return n + (f >= kPow10Int[static_cast<size_t>(n)] ? 1 : 0);
}

// Writes v (finite, 1e-6 <= |v| < 1e15) in plain notation with its shortest digits (at
// most 25 bytes). The digits are made as 17 with leading zeros, the text is put together
// from fixed-size copies in a scratch buffer, and kMaxDoubleLength bytes of that go out.
char* WritePlainShortest(char* out, double v) {
  char t[64];
  char* p = t;
  if (v < 0) *p++ = '-';
  uint64_t f;
  int e;
  shortest::Digits(std::fabs(v), &f, &e);
  char d[48];
  const auto hi = static_cast<uint32_t>(f / 100000000);  // f < 10^17
  d[0] = static_cast<char>('0' + hi / 100000000);
  Put8Digits(d + 1, hi % 100000000);
  Put8Digits(d + 9, static_cast<uint32_t>(f % 100000000));
  const int n = DigitCount(f);
  const char* digits = d + 17 - n;
  const int point = n + e;  // digits before the decimal point: -5..15 here
  if (e >= 0) {             // a whole number: its n <= 15 digits, then e zeros
    std::memcpy(p, digits, 16);
    std::memset(p + n, '0', 16);
    p += point;
  } else if (point > 0) {  // 1 <= point <= 15, 1 <= n - point <= 16
    std::memcpy(p, digits, 16);
    p[point] = '.';
    std::memcpy(p + point + 1, digits + point, 16);
    p += n + 1;
  } else {  // 0., -point <= 5 zeros, the digits
    std::memcpy(p, "0.00000", 8);
    std::memcpy(p + 2 - point, digits, 17);
    p += 2 - point + n;
  }
  static_assert(kMaxDoubleLength <= 32);
  std::memcpy(out, t, kMaxDoubleLength);
  return out + (p - t);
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
  if (!exponent && a != 0 && a < 1e15) return WritePlainShortest(p, v);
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
