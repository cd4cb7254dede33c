#include "config/value.h"

#include <string>

#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace rz::config {
namespace {

TEST(ValueTest, KindsParseAndPrint) {
  // Each row: the kind, the text a source supplies, and the text form after setting it
  // ("" for text that must be refused).
  struct Case {
    const char* kind;
    const char* in;
    const char* text;
  };
  const Case cases[] = {
      {"bool", "1", "true"},
      {"bool", "t", "true"},
      {"bool", "T", "true"},
      {"bool", "TRUE", "true"},
      {"bool", "True", "true"},
      {"bool", "0", "false"},
      {"bool", "F", "false"},
      {"bool", "False", "false"},
      {"bool", "yes", ""},
      {"bool", "tRUE", ""},
      {"bool", "", ""},
      {"int", "42", "42"},
      {"int", "-42", "-42"},
      {"int", "+7", "7"},
      {"int", "0x1F", "31"},
      {"int", "0o17", "15"},
      {"int", "017", "15"},
      {"int", "0b101", "5"},
      {"int", "-0x10", "-16"},
      {"int", "1e+06", ""},
      {"int", "12a", ""},
      {"int", "", ""},
      {"int", "08", ""},
      {"int", "1_000", "1000"},
      {"int", "-0x_1F", "-31"},
      {"int", "0_7", "7"},
      {"int", "1__0", ""},
      {"int", "_1", ""},
      {"int", "1_", ""},
      {"int", "9223372036854775807", "9223372036854775807"},
      {"int", "-9223372036854775808", "-9223372036854775808"},
      {"int", "9223372036854775808", ""},
      {"uint", "18446744073709551615", "18446744073709551615"},
      {"uint", "18446744073709551616", ""},
      {"uint", "-1", ""},
      {"uint", "+1", ""},
      {"uint", "0x10", "16"},
      {"float", "1", "1"},
      {"float", "1.50", "1.5"},
      {"float", "-2.5e3", "-2500"},
      {"float", "1000000", "1e+06"},
      {"float", "123456", "123456"},
      {"float", "0.0001", "0.0001"},
      {"float", "0.00001", "1e-05"},
      {"float", "+3", "3"},
      {"float", "1e400", ""},
      {"float", "abc", ""},
      {"float", "", ""},
      {"duration", "5s", "5s"},
      {"duration", "1m30s", "1m30s"},
      {"duration", "90s", "1m30s"},
      {"duration", "300ms", "300ms"},
      {"duration", "1.5h", "1h30m0s"},
      {"duration", "0", "0s"},
      {"duration", "2us", "2\xC2\xB5s"},
      {"duration", "2\xC2\xB5s", "2\xC2\xB5s"},
      {"duration", "-1.5s", "-1.5s"},
      {"duration", ".5s", "500ms"},
      {"duration", "1h0m0.25s", "1h0m0.25s"},
      {"duration", "5", ""},
      {"duration", "5x", ""},
      {"duration", "s", ""},
      {"duration", "", ""},
      {"duration", "3000000h", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " <- \"" + c.in + "\"");
    // Non-zero starting values: a Set that zeroes before it fails must be caught.
    bool b = true;
    int64_t i = 17;
    uint64_t u = 17;
    double f = 2.5;
    absl::Duration d = absl::Seconds(7);
    std::unique_ptr<Value> v;
    const std::string kind = c.kind;
    if (kind == "bool") v = std::make_unique<BoolValue>(&b);
    if (kind == "int") v = std::make_unique<IntValue>(&i);
    if (kind == "uint") v = std::make_unique<UintValue>(&u);
    if (kind == "float") v = std::make_unique<FloatValue>(&f);
    if (kind == "duration") v = std::make_unique<DurationValue>(&d);
    const std::string before = v->String();
    const absl::Status st = v->Set(c.in);
    if (std::string(c.text).empty()) {
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(v->String(), before) << "a refused text must leave the value alone";
    } else {
      ASSERT_TRUE(st.ok()) << st;
      EXPECT_EQ(v->String(), c.text);
    }
  }
}

TEST(ValueTest, BundleSelectsAGroupAndExpandsIt) {
  Bundle bundle(
      {{"fast", {"snapshot-backoff=1", "fetch-config=false", "skip-certs"}}, {"empty", {}}});
  BundleValue v(&bundle);
  EXPECT_TRUE(bundle.Get().empty());
  EXPECT_FALSE(v.Set("slow").ok());
  EXPECT_EQ(v.String(), "");
  ASSERT_TRUE(v.Set("fast").ok());
  EXPECT_EQ(v.String(), "fast");
  EXPECT_EQ(bundle.Get(),
            (std::map<std::string, std::string>{
                {"fetch-config", "false"}, {"skip-certs", "true"}, {"snapshot-backoff", "1"}}));
  ASSERT_TRUE(v.Set("empty").ok());
  EXPECT_TRUE(bundle.Get().empty());
}

}  // namespace
}  // namespace rz::config
