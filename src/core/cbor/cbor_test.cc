/*
 * Checks the CBOR writer and reader against fixed bytes and against each other. Encodings are
 * compared as hex, floats are also read back, and a nested map goes through ReadRecord with one
 * value skipped. Malformed input goes to Skip, which must fail with the matching message. A Reader
 * only views its string, so each string here outlives its reader.
 */
#include "core/cbor/cbor.h"

#include <bit>
#include <cmath>
#include <limits>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::cbor {
namespace {

using ::testing::HasSubstr;

std::string Hex(const std::string& s) { return absl::BytesToHexString(s); }

// Examples from RFC 8949 appendix A.
TEST(CborWriterTest, EncodesLikeTheRfcExamples) {
  // 23 is the last value that fits in the head byte itself; 24 needs 0x18 and one more byte.
  struct IntCase {
    uint64_t v;
    const char* hex;
  } uints[] = {{0, "00"},
               {23, "17"},
               {24, "1818"},
               {255, "18ff"},
               {1000, "1903e8"},
               {1000000, "1a000f4240"},
               {1000000000000, "1b000000e8d4a51000"},
               {18446744073709551615u, "1bffffffffffffffff"}};
  for (const IntCase& c : uints) {
    std::string out;
    Writer(&out).UInt(c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
  }
  // 65504 is the largest finite half, 100000 is too big for a half but exact as a single, and 1.1
  // would lose bits in a single.
  struct FloatCase {
    double v;
    const char* hex;
  } floats[] = {{0.0, "f90000"},
                {-0.0, "f98000"},
                {1.0, "f93c00"},
                {1.5, "f93e00"},
                {65504.0, "f97bff"},
                {5.960464477539063e-8, "f90001"},
                {0.00006103515625, "f90400"},
                {-4.0, "f9c400"},
                {100000.0, "fa47c35000"},
                {3.4028234663852886e+38, "fa7f7fffff"},
                {1.1, "fb3ff199999999999a"},
                {1.0e+300, "fb7e37e43c8800759c"},
                {-4.1, "fbc010666666666666"},
                {INFINITY, "f97c00"},
                {-INFINITY, "f9fc00"},
                {std::numeric_limits<double>::quiet_NaN(), "f97e00"}};
  for (const FloatCase& c : floats) {
    std::string out;
    Writer(&out).Float(c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
    Reader r(out);
    auto back = r.ReadFloat();
    ASSERT_TRUE(back.ok());
    // Bits are compared because == would treat 0.0 and -0.0 as equal and would fail for NaN.
    EXPECT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(c.v)) << c.v;
  }
  std::string out;
  Writer w(&out);
  // A negative n is stored as -1 - n, so -1000 becomes 999, which is 0x03e7 after the head byte
  // 0x39.
  w.Int(-1000);
  w.Text("IETF");
  w.Bytes(std::string("\x01\x02\x03\x04", 4));
  w.Array(2);
  w.Map(1);
  w.Bool(true);
  w.Null();
  EXPECT_EQ(Hex(out),
            "3903e7"
            "6449455446"
            "4401020304"
            "82"
            "a1"
            "f5"
            "f6");
}

TEST(CborReaderTest, ReadsWhatTheWriterWrote) {
  std::string out;
  Writer w(&out);
  w.Map(2);
  w.Text("a");
  w.Int(-5);
  w.Text("skip");
  // The tag and its integer count as one element; the byte string 0xff is the second.
  w.Array(2);
  w.Tag(1);
  w.UInt(1700000000);
  w.TextOrBytes("\xff");
  Reader r(out);
  std::vector<std::string> seen;
  int64_t a = 0;
  ASSERT_TRUE(ReadRecord(r, [&](std::string_view key) -> absl::StatusOr<bool> {
                seen.emplace_back(key);
                // False leaves the value unread, so ReadRecord must skip the whole nested array to
                // reach the end.
                if (key != "a") return false;
                auto v = r.ReadInt();
                if (!v.ok()) return v.status();
                a = *v;
                return true;
              }).ok());
  EXPECT_EQ(a, -5);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "skip"}));
  EXPECT_TRUE(r.done());
}

TEST(CborReaderTest, RefusesBadInputWithoutReadingPastIt) {
  // The map row announces 2 pairs, at least 4 bytes, with only 3 left.
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"empty", "", "end of data"},
      {"short head", "\x19\x01", "end of data"},
      {"long string",
       "\x65"
       "abc",
       "past the end"},
      {"huge string", std::string("\x5b\xff\xff\xff\xff\xff\xff\xff\xff", 9), "past the end"},
      {"huge array", std::string("\x9b\x7f\xff\xff\xff\xff\xff\xff\xff", 9), "past the end"},
      {"huge map", "\xa2\x01\x02\x03", "past the end"},
      {"indefinite", "\x9f\x01\xff", "indefinite"},
      {"reserved", "\x1c", "reserved"},
      {"bad utf-8", "\x62\xc3\x28", "UTF-8"},
      {"deep", std::string(200, '\x81') + "\x01", "nested too deeply"},
  };
  for (const Case& c : cases) {
    Reader r(c.data);
    absl::Status s = r.Skip();
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_THAT(s.message(), HasSubstr(c.error)) << c.what;
  }
  // 0x20 encodes -1. The refused ReadUInt must not move the position, so ReadInt can read the same
  // byte.
  Reader r(std::string_view("\x20", 1));
  EXPECT_THAT(r.ReadUInt().status().message(), HasSubstr("expected unsigned integer"));
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(*r.ReadInt(), -1);
  // The value is -1 - 2^63, one below the int64_t minimum. Without the explicit 9, the view would
  // end at the first zero byte.
  Reader big(std::string_view("\x3b\x80\x00\x00\x00\x00\x00\x00\x00", 9));
  EXPECT_THAT(big.ReadInt().status().message(), HasSubstr("out of range"));
}

TEST(CborUtf8Test, Validation) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  // Sequences of two, three and four bytes: U+00E9, U+20AC and U+1F600.
  EXPECT_TRUE(IsValidUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\xe2\x82"));          // cut short
}

}  // namespace
}  // namespace rz::cbor
