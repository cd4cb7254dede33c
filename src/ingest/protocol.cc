#include "ingest/protocol.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "absl/strings/str_format.h"
#include "core/text.h"

namespace rz::ingest {

namespace {

using telemetry::ObservationBatch;

// A decoded line before it is stored: the name still points into the line.
struct Decoded {
  uint64_t host = 0;
  std::string_view name;
  double value = 0;
  uint8_t type = telemetry::kDerive;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Base-10 digits only, up to 2^64 - 1.
bool ParseHost(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// A decimal float with optional sign, fraction and exponent (also "inf" and "nan", as the
// conversion accepts them). The whole text must be the number; out of range fails.
// Plain decimals ("-12.5", "17") with at most 15 digits read exactly as m / 10^k: both are
// exact doubles, so the one division rounds correctly, the same result as from_chars.
bool ParseSimpleDecimal(std::string_view s, double* out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  uint64_t m = 0;
  int digits = 0, frac = -1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c)) {
      m = m * 10 + static_cast<uint64_t>(c - '0');
      if (++digits > 15) return false;
      if (frac >= 0) ++frac;
    } else if (c == '.' && frac < 0) {
      frac = 0;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  double v = static_cast<double>(m);
  if (frac > 0) v /= kPow10[frac];
  *out = neg ? -v : v;
  return true;
}

bool ParseFloat(std::string_view s, double* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  if (ParseSimpleDecimal(s, out)) return true;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *out, std::chars_format::general);
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow reads as zero (or the nearest subnormal) like any tiny
    // value. from_chars reports both alike, strtod tells them apart (rare path).
    std::string copy(s);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
    *out = v;
    return true;
  }
  return ec == std::errc();
}

// The field goes into log lines: bytes outside printable ASCII are shown escaped.
absl::Status Fail(const absl::FormatSpec<std::string>& f, std::string_view field) {
  return absl::InvalidArgumentError(absl::StrFormat(f, EscapeNonPrintable(field)));
}

absl::Status DecodeLine(std::string_view line, Decoded* d) {
  const size_t n = line.size();
  size_t pos = 0;
  int index = 0;
  bool timer = false;
  for (;;) {
    while (pos < n && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
    if (pos == n) break;
    size_t end = pos + 1;  // fields are short: a plain scan beats memchr's call
    while (end < n && line[end] != ' ') ++end;
    std::string_view field = line.substr(pos, end - pos);
    pos = end;

    if (index == 0) {
      index = 1;
      if ((IsDigit(field[0]) || field[0] == '.') && ParseHost(field, &d->host)) continue;
    }
    if (index == 1) {
      if (!telemetry::ValidMetricName(field)) {
        return Fail("field isn't a legal metric name: %s", field);
      }
      d->name = field;
      index = 2;
      continue;
    }
    if (index == 2) {
      if (field.back() == 's') {
        timer = true;
        std::string_view number;
        double factor;
        char before = field.size() > 1 ? field[field.size() - 2] : 0;
        if (before == 'm') {
          number = field.substr(0, field.size() - 2);
          factor = 1000;
        } else if (before == 'u') {
          number = field.substr(0, field.size() - 2);
          factor = 1;
        } else {
          number = field.substr(0, field.size() - 1);
          factor = 1000000;
        }
        double v;
        // Infinity and not-a-number are no measurement: downstream they would poison a
        // counter's total and the JSON of a whole work unit.
        if (!ParseFloat(number, &v) || !std::isfinite(v * factor)) {
          return Fail("field isn't a legal timer value: %s", number);
        }
        d->value = v * factor;
      } else if (!ParseFloat(field, &d->value) || !std::isfinite(d->value)) {
        return Fail("field isn't a legal metric value: %s", field);
      }
      index = 3;
      continue;
    }
    if (index == 3) {
      index = 4;
      if (field.size() == 1) {
        char c = field[0];
        if (timer && c != 't') return Fail("field must be t (Timer), but is: %s", field);
        if (c == 'c' || c == 'd' || c == 'g' || c == 't') {
          d->type = static_cast<uint8_t>(c);
          continue;
        }
      } else if (timer) {
        return Fail("field must be t (Timer), but is: %s", field);
      }
    }
    if (index == 4) {
      if (d->type != telemetry::kCounter && d->type != telemetry::kTimer) {
        return absl::InvalidArgumentError(
            absl::StrFormat("sampling rate is illegal for Type=%d", d->type));
      }
      if (field[0] == '@') field.remove_prefix(1);
      double rate;
      // A rate is a fraction of the events that were sent: it must be above 0 and finite,
      // and so must the scaled value.
      if (!ParseFloat(field, &rate) || !std::isfinite(rate) || !(rate > 0) ||
          !std::isfinite(d->value / rate)) {
        return Fail("field isn't a legal sampling rate: %s", field);
      }
      d->value /= rate;
      index = 5;
      continue;
    }
    return Fail("too many fields: %s", field);
  }
  if (index < 3) return absl::InvalidArgumentError("not enough fields");
  if (timer && d->type != telemetry::kTimer) {
    return absl::InvalidArgumentError("timer (t) expected");
  }
  return absl::OkStatus();
}

// ---- The fast path of the text decoder ----
//
// Most lines have the plain shape "[host] name value [type] [@rate]": single spaces, plain
// decimals, a legal name. FastDecodeLine reads such a line in one pass, without the field
// slicing and the general float conversion of DecodeLine. It accepts only lines that
// DecodeLine accepts, with the same result; for anything else (errors included) it returns
// false and DecodeLine decides. protocol_test checks the two against each other.

// Character classes of metric names, taken from ValidMetricName itself so that the fast
// path never disagrees with it about a character: 1 = may begin a name, 2 = only later,
// 0 = never. (The other rules of names, no ".." and no "." at the end, are checked below.)
struct NameClasses {
  uint8_t cls[256];
  NameClasses() {
    for (int c = 0; c < 256; ++c) {
      const char ch = static_cast<char>(c);
      const char later[] = {'a', ch, 'a'};
      if (telemetry::ValidMetricName(std::string_view(&ch, 1))) {
        cls[c] = 1;
      } else if (telemetry::ValidMetricName(std::string_view(later, 3))) {
        cls[c] = 2;
      } else {
        cls[c] = 0;
      }
    }
  }
};
const NameClasses kNameClasses;

constexpr double kFastPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

bool FieldEnd(const char* p, const char* e) { return p == e || *p == ' '; }

const char* SkipBlanks(const char* p, const char* e) {
  while (p < e && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
  return p;
}

// "[-]digits[.digits]" with 1 to 15 digits, read as ParseSimpleDecimal reads it. Returns
// the position after the number, or null. The whole part and the fraction are read by two
// plain loops: one test per character, as the value sits in every line.
[[gnu::always_inline]] inline const char* FastDecimal(const char* p, const char* e, double* out) {
  const bool neg = p < e && *p == '-';
  p += neg;
  const char* const start = p;
  uint64_t m = 0;
  unsigned d;
  // m may wrap past 19 digits; such a number is refused below all the same.
  while (p < e && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) < 10) {
    m = m * 10 + d;
    ++p;
  }
  size_t digits = static_cast<size_t>(p - start);
  size_t frac = 0;
  if (p < e && *p == '.') {
    const char* const point = ++p;
    while (p < e && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) < 10) {
      m = m * 10 + d;
      ++p;
    }
    frac = static_cast<size_t>(p - point);
    digits += frac;
  }
  if (digits == 0 || digits > 15) return nullptr;
  double v = static_cast<double>(m);
  if (frac > 0) v /= kFastPow10[frac];
  *out = neg ? -v : v;
  return p;
}

// The rest of a name whose first character is already checked: returns the position of
// the space (or line end) after it, or null when a character may not be in a name or two
// dots meet. Sixteen characters at a time where the line has them: names are most of a
// line's bytes. The classes are those of kNameClasses (letters, digits, "-_?."); the
// equality test against the full decoder covers both paths.
const char* ScanName(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i k20 = _mm_set1_epi8(0x20);
  const __m128i ka = _mm_set1_epi8('a' - 1), kz = _mm_set1_epi8('z' + 1);
  const __m128i k0 = _mm_set1_epi8('0' - 1), k9 = _mm_set1_epi8('9' + 1);
  const __m128i kDot = _mm_set1_epi8('.'), kDash = _mm_set1_epi8('-');
  const __m128i kUnder = _mm_set1_epi8('_'), kQuery = _mm_set1_epi8('?');
  while (e - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: bytes from 0x80 up are negative and fall outside every range.
    const __m128i lower = _mm_or_si128(x, k20);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, ka), _mm_cmplt_epi8(lower, kz));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, k0), _mm_cmplt_epi8(x, k9));
    const __m128i dot = _mm_cmpeq_epi8(x, kDot);
    const __m128i other =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, kDash), _mm_cmpeq_epi8(x, kUnder)),
                     _mm_cmpeq_epi8(x, kQuery));
    const __m128i legal = _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(dot, other));
    const unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(legal)) & 0xFFFFu;
    const unsigned n = bad != 0 ? static_cast<unsigned>(std::countr_zero(bad)) : 16;
    const unsigned dots = static_cast<unsigned>(_mm_movemask_epi8(dot)) & ((1u << n) - 1);
    // p[-1] exists: it is at least the name's first character.
    const unsigned prev_dot = p[-1] == '.' ? 1u : 0u;
    if ((dots & ((dots << 1) | prev_dot)) != 0) return nullptr;
    if (bad != 0) return p[n] == ' ' ? p + n : nullptr;
    p += 16;
  }
#endif
  for (; p < e && *p != ' '; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (kNameClasses.cls[c] == 0) return nullptr;
    if (c == '.' && p[-1] == '.') return nullptr;
  }
  return p;
}

bool FastDecodeLine(std::string_view line, Decoded* d) {
  const char* p = line.data();
  const char* const e = p + line.size();
  p = SkipBlanks(p, e);
  if (p == e) return false;

  // Host: up to 19 digits always fit in 64 bits.
  if (IsDigit(*p)) {
    uint64_t host = 0;
    const char* start = p;
    while (p < e && IsDigit(*p)) host = host * 10 + static_cast<uint64_t>(*p++ - '0');
    if (p - start > 19 || p == e || *p != ' ') return false;
    d->host = host;
    p = SkipBlanks(p, e);
    if (p == e) return false;
  }

  // Name.
  const char* name = p;
  if (kNameClasses.cls[static_cast<unsigned char>(*p)] != 1) return false;
  p = ScanName(p + 1, e);
  if (p == nullptr || p - name > 255 || p[-1] == '.') return false;
  d->name = std::string_view(name, static_cast<size_t>(p - name));
  p = SkipBlanks(p, e);
  if (p == e) return false;

  // Value, perhaps a timer.
  double value;
  p = FastDecimal(p, e, &value);
  if (p == nullptr) return false;
  bool timer = false;
  if (!FieldEnd(p, e)) {
    double factor;
    if (*p == 's') {
      factor = 1000000;
      p += 1;
    } else if ((*p == 'm' || *p == 'u') && e - p >= 2 && p[1] == 's') {
      factor = *p == 'm' ? 1000 : 1;
      p += 2;
    } else {
      return false;
    }
    if (!FieldEnd(p, e)) return false;
    value *= factor;
    timer = true;
  }
  p = SkipBlanks(p, e);

  // Type: one of c, d, g, t (a timer needs t).
  if (p < e) {
    const char c = *p;
    if (!FieldEnd(p + 1, e) || !(c == 'c' || c == 'd' || c == 'g' || c == 't')) return false;
    if (timer && c != 't') return false;
    d->type = static_cast<uint8_t>(c);
    p = SkipBlanks(p + 1, e);
    // Rate: only for c and t, above 0.
    if (p < e) {
      if (c != 'c' && c != 't') return false;
      if (*p == '@') ++p;
      double rate;
      p = FastDecimal(p, e, &rate);
      if (p == nullptr || !FieldEnd(p, e) || !(rate > 0)) return false;
      value /= rate;
      p = SkipBlanks(p, e);
      if (p != e) return false;  // a further field
    }
  } else if (timer) {
    return false;  // a timer without its type
  }
  d->value = value;
  return true;
}

uint16_t Be16(const char* p) {
  return static_cast<uint16_t>((uint16_t{static_cast<uint8_t>(p[0])} << 8) |
                               static_cast<uint8_t>(p[1]));
}
uint32_t Be32(const char* p) { return (uint32_t{Be16(p)} << 16) | Be16(p + 2); }
uint64_t Be64(const char* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }

void PutBe(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

absl::StatusOr<telemetry::Observation> DecodeProtoLine(std::string_view line) {
  Decoded d;
  if (!FastDecodeLine(line, &d)) {
    d = Decoded();
    absl::Status s = DecodeLine(line, &d);
    if (!s.ok()) return s;
  }
  return telemetry::Observation{d.host, std::string(d.name), d.value, d.type, ts::Ts(), 0};
}

absl::Status DecodeProtoLine(std::string_view line, ObservationBatch* batch) {
  return DecodeProtoLine(line, ts::Ts(), batch);
}

absl::Status DecodeProtoLine(std::string_view line, ts::Ts timestamp, ObservationBatch* batch) {
  Decoded d;
  if (!FastDecodeLine(line, &d)) {
    d = Decoded();
    absl::Status s = DecodeLine(line, &d);
    if (!s.ok()) return s;
  }
  batch->Add(d.host, d.name, d.value, d.type, timestamp);
  return absl::OkStatus();
}

namespace internal {

bool FastDecodeForTest(std::string_view line, telemetry::Observation* out) {
  Decoded d;
  if (!FastDecodeLine(line, &d)) return false;
  *out = telemetry::Observation{d.host, std::string(d.name), d.value, d.type, ts::Ts(), 0};
  return true;
}

absl::StatusOr<telemetry::Observation> FullDecodeForTest(std::string_view line) {
  Decoded d;
  absl::Status s = DecodeLine(line, &d);
  if (!s.ok()) return s;
  return telemetry::Observation{d.host, std::string(d.name), d.value, d.type, ts::Ts(), 0};
}

}  // namespace internal

absl::Status decodeObservationsBin(std::string_view msg, ObservationBatch* batch) {
  const size_t len = msg.size();
  if (len <= kBinaryHeaderSize) {
    return absl::InvalidArgumentError(
        "payload is smaller than binary header length, not a valid message");
  }
  const char* p = msg.data();
  uint16_t declared = Be16(p);
  if (declared != len) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "header specifies payload size %d but payload is %d bytes, corrupt data", declared, len));
  }
  uint16_t count = Be16(p + 2);
  uint64_t host = Be64(p + 4);
  ts::Ts t(Be32(p + 12));

  const size_t start = batch->size();
  // A batch that already holds earlier messages grows geometrically instead: reserving
  // the exact sum message by message would copy it again for every message.
  if (start == 0) batch->reserve(count, 0);
  size_t off = kBinaryHeaderSize;
  size_t rest = len - kBinaryHeaderSize;
  while (rest > 9) {
    size_t name_len = static_cast<uint8_t>(p[off + 9]);
    if (rest < name_len + kBinaryRecordOverhead) break;
    uint8_t type = static_cast<uint8_t>(p[off + 8]);
    if (type != telemetry::kCounter && type != telemetry::kDerive && type != telemetry::kGauge) {
      batch->Truncate(start);
      // The byte is shown as a character when it is printable ASCII, else as \xNN, so
      // that a hostile byte never reaches the log as a control character or broken UTF-8.
      return absl::InvalidArgumentError(
          type >= 0x20 && type < 0x7f
              ? absl::StrFormat("invalid metric type received: %c", static_cast<char>(type))
              : absl::StrFormat("invalid metric type received: \\x%02x", type));
    }
    double value = std::bit_cast<double>(Be64(p + off));
    batch->Add(host, msg.substr(off + kBinaryRecordOverhead, name_len), value, type, t);
    off += name_len + kBinaryRecordOverhead;
    rest -= name_len + kBinaryRecordOverhead;
  }
  absl::Status err;
  size_t decoded = batch->size() - start;
  if (rest != 0) {
    err = absl::InvalidArgumentError(
        "incomplete sample decoded: Additional bytes remaining in payload");
  } else if (decoded == 0) {
    err = absl::InvalidArgumentError("incomplete sample decoded: No metrics are present");
  } else if (decoded != count) {
    err = absl::InvalidArgumentError(absl::StrFormat(
        "header specifies %d observations but sample has %d, corrupt data", count, decoded));
  }
  if (!err.ok()) batch->Truncate(start);
  return err;
}

absl::StatusOr<std::vector<telemetry::Observation>> decodeObservationsBin(std::string_view msg) {
  ObservationBatch batch;
  absl::Status s = decodeObservationsBin(msg, &batch);
  if (!s.ok()) return s;
  return batch.ToObservations();
}

absl::Status EndOfStream() { return absl::OutOfRangeError("EOF"); }

bool IsEndOfStream(const absl::Status& s) { return absl::IsOutOfRange(s) && s.message() == "EOF"; }

absl::StatusOr<size_t> getBinaryMsg(StreamReader& conn, char* buf, size_t size) {
  if (size == 0) return 0;
  // The prefix. A stream may deliver it one byte at a time: wait for the second byte.
  size_t got = 0;
  const size_t prefix = size < 2 ? size : 2;
  while (got < prefix) {
    absl::StatusOr<size_t> n = conn.Read(buf + got, prefix - got);
    if (!n.ok()) {
      if (got > 0 && IsEndOfStream(n.status())) {
        return absl::DataLossError(
            absl::StrFormat("message truncated, read %d bytes of %d needed", got, 2));
      }
      return n.status();
    }
    got += *n;
  }
  if (got < 2) return absl::InvalidArgumentError("message header read has invalid payload");
  size_t want = Be16(buf);
  if (want < 3) return absl::InvalidArgumentError("message header read has invalid payload");
  if (want > size) {
    return absl::InvalidArgumentError(
        absl::StrFormat("buffer is too small for message size %d", want));
  }
  while (got < want) {
    absl::StatusOr<size_t> n = conn.Read(buf + got, want - got);
    if (!n.ok()) {
      return absl::DataLossError(
          absl::StrFormat("message truncated, read %d bytes of %d needed", got, want));
    }
    got += *n;
  }
  return want;
}

absl::Status EncodeObservationsBin(uint64_t host, uint32_t timestamp,
                                   const std::vector<telemetry::Observation>& observations,
                                   std::string* out) {
  size_t total = kBinaryHeaderSize;
  for (const auto& o : observations) {
    if (o.name.size() > 255) {
      return absl::InvalidArgumentError(
          absl::StrFormat("name of %d bytes does not fit a binary record", o.name.size()));
    }
    total += kBinaryRecordOverhead + o.name.size();
  }
  if (total > 65535 || observations.size() > 65535) {
    return absl::InvalidArgumentError(
        absl::StrFormat("message of %d bytes does not fit the length field", total));
  }
  out->reserve(out->size() + total);
  PutBe(out, total, 2);
  PutBe(out, observations.size(), 2);
  PutBe(out, host, 8);
  PutBe(out, timestamp, 4);
  for (const auto& o : observations) {
    PutBe(out, std::bit_cast<uint64_t>(o.value), 8);
    out->push_back(static_cast<char>(o.type));
    out->push_back(static_cast<char>(o.name.size()));
    out->append(o.name);
  }
  return absl::OkStatus();
}

}  // namespace rz::ingest
