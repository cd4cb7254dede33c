/*
 * Compares number, string and writer output with literal tables, and doubles also with
 * std::to_chars. The two random tests build values, pass them to AppendDouble and require the same
 * text from Reference, which brings the library's digits into the project's notation. Their
 * generators have fixed seeds, so each run checks the same values. The writer tests make a
 * sequence of calls on one string and check the text or the status at the end.
 */
#include "core/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "gtest/gtest.h"

namespace rz::json {
namespace {

// The rows include the edges where the notation changes: 1e-6 stays plain while the next double
// below it needs an exponent, and 999999999999999900000 stays plain while 1e21 does not. Doubles
// near 1e15 are 0.125 apart, so one decimal, .1, is enough to identify 1000000000000000.125.
TEST(JsonNumberTest, DoubleForm) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {12.5, "12.5"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e15, "1000000000000000"},
      {1000000000000000.125, "1000000000000000.1"},
      {10000000000000002.0, "10000000000000002"},
      {1.5e-10, "1.5e-10"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {18446744073709551615.0, "18446744073709552000"},
      {1234567.875, "1234567.875"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(&out, c.v).ok()) << c.want;
    EXPECT_EQ(out, c.want);
    // Shortest text that reads back to the same bits.
    const double back = std::strtod(out.c_str(), nullptr);
    // -0.0 == 0.0 holds, so the value comparison alone would accept a lost minus sign.
    EXPECT_EQ(std::signbit(back), std::signbit(c.v)) << out;
    EXPECT_EQ(back, c.v) << out;
  }
}

// The shortest text of v by the general algorithm, in the JSON notation.
std::string Reference(double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero is below 1e-6 too; without the first test it would come out as 0e+00 and not as 0.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // std::to_chars writes at least two exponent digits, so 1e-7 arrives as 1e-07 and loses the zero
  // here. In 1e+21 the sign differs, and in 5e-324 the fourth character from the end is the minus,
  // so both stay as they are.
  if (exponent && s.size() >= 4 && s[s.size() - 4] == 'e' && s[s.size() - 3] == '-' &&
      s[s.size() - 2] == '0') {
    s.erase(s.size() - 2, 1);
  }
  return s;
}

TEST(JsonNumberTest, FewDecimalsAgreeWithGeneralForm) {
  // Values with a handful of decimals, near the limits of the quick path, and values that
  // have no short form; all below 1e15 where fixed notation prints the shortest digits.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300000; ++i) {
    const uint64_t r = rng();
    const int decimals = static_cast<int>(r % 11);
    const double scale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    double v;
    switch (i % 4) {
      // This case and the next divide an exactly held integer by an exact power of ten, so the
      // quotient is the double nearest to that decimal: 12345678 / 1e3 is the double written
      // 12345.678.
      case 0:
        v = static_cast<double>((r >> 8) % 100000000) / scale[decimals];
        break;
      case 1:
        v = static_cast<double>((r >> 4) % 1125899906842624ull) / scale[decimals];
        break;
      case 2:
        v = static_cast<double>(r >> 12) / static_cast<double>((r % 97) + 1);
        break;
      // A 53-bit integer scaled by 2^0 down to 2^-79 reaches both notations, since 2^53 * 2^-79 is
      // about 1.5e-8.
      default:
        v = std::ldexp(static_cast<double>(r >> 11), -static_cast<int>(r % 80));
        break;
    }
    if (v >= 1e15) continue;
    if (r & 1) v = -v;
    std::string got;
    ASSERT_TRUE(AppendDouble(&got, v).ok());
    ASSERT_EQ(got, Reference(v)) << std::hexfloat << v;
  }
}

TEST(JsonNumberTest, FullPrecisionAgreesWithGeneralForm) {
  // Every double in the plain range goes through the quick shortest-digits path; compare it
  // with the general algorithm on random bit patterns of every binary exponent there, on
  // powers of two (whose gap below is half the gap above) and their neighbours, and around
  // powers of ten, where the digit count changes.
  std::vector<double> values;
  std::mt19937_64 rng(11);
  // 2^-20 is about 9.5e-7 and 2^50 about 1.126e15, so these exponents cover all of [1e-6, 1e15)
  // and overshoot a little at both ends; the loop over values drops the excess.
  for (int exp2 = -20; exp2 <= 49; ++exp2) {
    for (int i = 0; i < 20000; ++i) {
      const double m = 1 + static_cast<double>(rng() >> 12) * 0x1p-52;  // [1, 2)
      values.push_back(std::ldexp(m, exp2));
    }
    const double p2 = std::ldexp(1.0, exp2);
    values.insert(values.end(), {p2, std::nextafter(p2, 0.0), std::nextafter(p2, 1e300)});
  }
  for (double p10 = 1e-6; p10 < 1e15; p10 *= 10) {
    double v = p10;
    for (int i = 0; i < 4; ++i) v = std::nextafter(v, 0.0);
    for (int i = 0; i < 9; ++i, v = std::nextafter(v, 1e300)) values.push_back(v);
  }
  for (double v : values) {
    if (v < 1e-6 || v >= 1e15) continue;
    for (double signed_v : {v, -v}) {
      std::string got;
      ASSERT_TRUE(AppendDouble(&got, signed_v).ok());
      ASSERT_EQ(got, Reference(signed_v)) << std::hexfloat << signed_v;
    }
  }
}

TEST(JsonNumberTest, NonFiniteIsAnError) {
  const struct {
    double v;
    const char* msg;
  } cases[] = {
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    // The initial x shows that a refused value leaves earlier text in place with nothing added.
    std::string out = "x";
    absl::Status s = AppendDouble(&out, c.v);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message(), c.msg);
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonNumberTest, Integers) {
  const struct {
    uint64_t v;
    const char* want;
  } ucases[] = {{0, "0"}, {42, "42"}, {18446744073709551615ull, "18446744073709551615"}};
  for (const auto& c : ucases) {
    std::string out;
    AppendUint(&out, c.v);
    EXPECT_EQ(out, c.want);
  }
  const struct {
    int64_t v;
    const char* want;
  } icases[] = {{-1, "-1"},
                {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
                {std::numeric_limits<int64_t>::max(), "9223372036854775807"}};
  for (const auto& c : icases) {
    std::string out;
    AppendInt(&out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonStringTest, Escaping) {
  const struct {
    // A std::string keeps all three bytes of the row that starts with a zero byte; a C string
    // would end there.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"host.cpu.user", R"("host.cpu.user")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(&out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, NestedValuesAreCompactWithCommas) {
  std::string out;
  Writer w(&out);
  w.BeginArray();
  w.BeginObject();
  w.Key("host");
  w.Uint(18446744073709551615ull);
  w.Key("metrics");
  // An empty array still counts as a value: EndArray asks for a comma, so "ok" is preceded by one,
  // while Key clears the request and nothing comes between the colon and true.
  w.BeginArray();
  w.EndArray();
  w.Key("ok");
  w.Bool(true);
  w.Key("none");
  w.Null();
  w.EndObject();
  w.BeginObject();
  w.EndObject();
  w.Int(-3);
  w.String("s");
  w.Double(2.5);
  w.EndArray();
  EXPECT_TRUE(w.status().ok());
  EXPECT_EQ(out,
            R"([{"host":18446744073709551615,"metrics":[],"ok":true,"none":null},{},-3,"s",2.5])");
}

// Hash map order is unspecified, so the order must come from the sort. Bytes decide: B (0x42)
// precedes a (0x61), and a precedes ab as its prefix.
TEST(JsonWriterTest, MapKeysAreSorted) {
  absl::flat_hash_map<std::string, int> m = {{"b", 2}, {"a", 1}, {"B", 0}, {"ab", 3}};
  std::string out;
  Writer w(&out);
  w.WriteSortedObject(m, [](Writer& w, int v) { w.Int(v); });
  EXPECT_EQ(out, R"({"B":0,"a":1,"ab":3,"b":2})");
}

TEST(JsonWriterTest, KeepsFirstError) {
  std::string out;
  Writer w(&out);
  w.BeginArray();
  w.Double(1);
  w.Double(std::nan(""));
  // This second failure must not replace the NaN message recorded before it.
  w.Double(std::numeric_limits<double>::infinity());
  w.EndArray();
  EXPECT_EQ(w.status().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace rz::json
