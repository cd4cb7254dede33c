/*
 * Pins the exact text that the formatting functions produce for durations, quoted strings, floats,
 * times and mixed values. Functions with many edge cases are checked by a local table of input and
 * wanted text that a loop walks, the others by direct calls. The checks are EXPECT macros, so a
 * wrong row doesn't stop the rows after it, and the tests share no state.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace rz {
namespace {

// Below one second a single unit from ns to ms is used. From one second on, zeros are kept after
// the largest unit, so 3600 s reads 1h0m0s. Half a nanosecond is cut to 0s, and an infinite
// duration reads like the largest int64 count of nanoseconds.
TEST(FormatDurationTest, Table) {
  struct Case {
    absl::Duration d;
    const char* want;
  };
  const Case cases[] = {
      {absl::ZeroDuration(), "0s"},
      {absl::Nanoseconds(1), "1ns"},
      {absl::Nanoseconds(999), "999ns"},
      {absl::Nanoseconds(1100), "1.1µs"},
      {absl::Nanoseconds(1500), "1.5µs"},
      {absl::Microseconds(2200), "2.2ms"},
      {absl::Microseconds(850300), "850.3ms"},
      {absl::Nanoseconds(999999999), "999.999999ms"},
      {absl::Seconds(1), "1s"},
      {absl::Milliseconds(1500), "1.5s"},
      {absl::Minutes(2) + absl::Milliseconds(3250), "2m3.25s"},
      {absl::Hours(1), "1h0m0s"},
      {absl::Hours(72) + absl::Minutes(3) + absl::Milliseconds(500), "72h3m0.5s"},
      {absl::Seconds(60), "1m0s"},
      {absl::Nanoseconds(1000000001), "1.000000001s"},
      {absl::Seconds(-2), "-2s"},
      {absl::Nanoseconds(-1500), "-1.5µs"},
      {absl::Minutes(-90), "-1h30m0s"},
      {absl::Nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {absl::Nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {absl::InfiniteDuration(), "2562047h47m16.854775807s"},
      {absl::Nanoseconds(0.5), "0s"},
  };
  for (const Case& c : cases) {
    // The streamed text tells apart rows that want the same string: absl prints the infinite
    // duration as inf, but the int64 maximum in hours, minutes and seconds.
    EXPECT_EQ(FormatDuration(c.d), c.want) << absl::FormatDuration(c.d);
  }
}

TEST(FormatDurationTest, ChronoDurations) {
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::minutes(61)), "1h1m0s");
  EXPECT_EQ(FormatDuration(std::chrono::microseconds(-3)), "-3µs");
}

TEST(QuoteTest, Table) {
  struct Case {
    // A std::string, because one row starts with a NUL byte and passes its length of 3; a C string
    // would end there.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"héllo 日本 😀", R"("héllo 日本 😀")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      // Invalid UTF-8: each offending byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      // Valid but not printable.
      {"\xc2\x85", R"("\u0085")"},
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // variation selector 17: printable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(FormatFloatTest, Table) {
  struct Case {
    double v;
    const char* want;
  };
  // The neighbours 999999 and 1e6 fix where the exponent form begins, 0.0001 and 0.00001 where it
  // begins again for small values. The exponent has at least two digits.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {2.5, "2.5"},
      {-0.5, "-0.5"},
      {12.5, "12.5"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  }
  // Widened to double, 0.1f is 0.10000000149011612, so the short text shows that the digits are
  // chosen at float precision.
  EXPECT_EQ(FormatFloat(0.1f), "0.1");
  EXPECT_EQ(FormatFloat(16777216.0f), "1.6777216e+07");
}

TEST(TimeTextTest, Forms) {
  const absl::Time t =
      absl::FromCivil(absl::CivilSecond(2024, 3, 15, 13, 42, 7), absl::UTCTimeZone());
  const absl::TimeZone plus1 = absl::FixedTimeZone(3600);
  const absl::TimeZone minus530 = absl::FixedTimeZone(-(5 * 3600 + 30 * 60));

  EXPECT_EQ(FormatLogTime(t, absl::UTCTimeZone()), "2024/03/15 13:42:07");
  // The 999 ms are dropped, not rounded up to second 08.
  EXPECT_EQ(FormatLogTime(t + absl::Milliseconds(999), plus1), "2024/03/15 14:42:07");
  EXPECT_EQ(FormatLogTime(t, minus530), "2024/03/15 08:12:07");

  EXPECT_EQ(FormatBackupStamp(t), "20240315.1342");
  // 13:42:59 still belongs to minute 1342 and one second more gives 1343, so seconds are cut off.
  EXPECT_EQ(FormatBackupStamp(t + absl::Seconds(52)), "20240315.1342");
  EXPECT_EQ(FormatBackupStamp(t + absl::Seconds(53)), "20240315.1343");
  // The stamp is in UTC: 23:59:59 at one hour east is 22:59:59 there.
  EXPECT_EQ(FormatBackupStamp(absl::FromCivil(absl::CivilSecond(1999, 12, 31, 23, 59, 59), plus1)),
            "19991231.2259");

  EXPECT_EQ(FormatTimeText(t, absl::UTCTimeZone()), "2024-03-15T13:42:07+00:00");
  // Trailing zeros of the fraction go, so 250 ms reads .25, and the zone's offset follows.
  EXPECT_EQ(FormatTimeText(t + absl::Milliseconds(250), plus1), "2024-03-15T14:42:07.25+01:00");
  EXPECT_EQ(FormatTimeText(t, minus530), "2024-03-15T08:12:07-05:30");
}

struct Named {
  std::string String() const { return "named!"; }
};

enum class Color { kRed = 2 };

TEST(ValueTextTest, Table) {
  const char* null_text = nullptr;
  int x = 0;
  EXPECT_EQ(ValueText("text"), "text");
  EXPECT_EQ(ValueText(std::string("s")), "s");
  EXPECT_EQ(ValueText(std::string_view("sv")), "sv");
  EXPECT_EQ(ValueText(absl::string_view("asv")), "asv");
  EXPECT_EQ(ValueText(null_text), "<nil>");
  EXPECT_EQ(ValueText('c'), "c");
  EXPECT_EQ(ValueText(true), "true");
  EXPECT_EQ(ValueText(false), "false");
  EXPECT_EQ(ValueText(-42), "-42");
  EXPECT_EQ(ValueText(uint64_t{18446744073709551615u}), "18446744073709551615");
  // uint8_t is a character type in C++, yet it must read as a number, unlike the char above.
  EXPECT_EQ(ValueText(uint8_t{200}), "200");
  EXPECT_EQ(ValueText(Color::kRed), "2");
  EXPECT_EQ(ValueText(12.5), "12.5");
  EXPECT_EQ(ValueText(absl::Milliseconds(850.3)), "850.3ms");
  EXPECT_EQ(ValueText(std::chrono::seconds(90)), "1m30s");
  // An OK status reads like a null pointer; an error gives its message without the code.
  EXPECT_EQ(ValueText(absl::OkStatus()), "<nil>");
  EXPECT_EQ(ValueText(absl::NotFoundError("open x: no such file")), "open x: no such file");
  EXPECT_EQ(ValueText(std::runtime_error("boom")), "boom");
  EXPECT_EQ(ValueText(Named{}), "named!");
  EXPECT_EQ(ValueText(nullptr), "<nil>");
  EXPECT_EQ(ValueText(static_cast<int*>(nullptr)), "<nil>");
  // The address differs from run to run, so only its prefix is checked.
  EXPECT_EQ(ValueText(&x).substr(0, 2), "0x");
}

// A space goes between two neighbours only if neither is text: 1 and 2 get one, "a" and 1 don't.
TEST(SprintTest, SpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2.5, true), "1 2.5 true");
  EXPECT_EQ(Sprint("took ", absl::Seconds(1.5), absl::Seconds(2)), "took 1.5s 2s");
  // A char counts as text here, otherwise the result would be "xy 3".
  EXPECT_EQ(Sprint(std::string("x"), 'y', 3), "xy3");
}

TEST(SprintTest, SprintlnAlwaysSpaces) {
  EXPECT_EQ(Sprintln(), "\n");
  EXPECT_EQ(Sprintln("a", "b"), "a b\n");
  EXPECT_EQ(Sprintln("compressed workunit:", 3, absl::InvalidArgumentError("bad")),
            "compressed workunit: 3 bad\n");
}

}  // namespace
}  // namespace rz
