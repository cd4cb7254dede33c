/*
 * Checks the status record's JSON text in both directions without touching a file. One filled
 * record is encoded, decoded and compared with the original, and then damaged or extended copies
 * of the same text go to the decoder. Each refusal is matched on a piece of its error message, so
 * rewording the decoder's errors can fail these tests.
 */
#include "agent/status/record.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::status {
namespace {

using ::testing::HasSubstr;

Record Sample() {
  Record r;
  r.name = "ro-zavizuvoda";
  r.host_id = 18446744073709551615u;  // every bit of a host id survives
  r.pid = 1234;
  r.version = "1.9.178";
  r.started = 1700000000;
  r.updated = 1700003600;
  // The quotes and angle brackets in the second task's text make the round trip depend on correct
  // JSON escaping.
  r.tasks = {{"accumulate", "OK", "", 1700003599}, {"sender", "Error", "a \"quoted\" <text>", 1}};
  r.observations = 123456;
  r.obs_per_sec = 1000.5;
  r.rate_window_sec = 60;
  r.kernel_drops = 7;
  r.kernel_drops_window = 2;
  r.backlog_units = 1;
  r.backlog_limit = 12;
  r.last_post = 1700003545;
  r.last_archive = 0;
  return r;
}

TEST(RecordTest, EncodesOneLineThatDecodesToTheSameRecord) {
  const std::string text = EncodeRecord(Sample());
  // The first line feed is also the last character, so there is exactly one and it ends the text.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_THAT(text, ::testing::StartsWith(
                        "{\"format\":1,\"name\":\"ro-zavizuvoda\",\"host_id\":18446744073709551615,"
                        "\"pid\":1234,\"version\":\"1.9.178\",\"started\":1700000000,"));
  absl::StatusOr<Record> back = DecodeRecord(text);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(*back, Sample());
  EXPECT_EQ(RecordFileName("ro-zavizuvoda", 42), "ro-zavizuvoda_42.status");
}

TEST(RecordTest, DecodeRefusesWhatIsNotARecordOfThisFormat) {
  std::string good = EncodeRecord(Sample());
  // Replaces just the first occurrence of `from`, which must be in the text: otherwise find
  // returns npos and replace throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "no JSON object"},
      {"cut short", good.substr(0, good.size() / 2), "no JSON object"},
      {"an array", "[1]", "no JSON object"},
      {"no format", replaced("\"format\":1,", ""), "no record format"},
      {"a later format", replaced("\"format\":1", "\"format\":2"), "unknown record format 2"},
      {"pid as text", replaced("\"pid\":1234", "\"pid\":\"1234\""), "\"pid\""},
      {"negative host", replaced("\"host_id\":18446744073709551615", "\"host_id\":-1"),
       "\"host_id\""},
      {"no version", replaced("\"version\":\"1.9.178\",", ""), "\"version\""},
      {"tasks not a list", replaced("\"tasks\":[", "\"tasks\":{},\"t\":["), "\"tasks\""},
      {"task without status", replaced("\"status\":\"OK\",", ""), "bad entry in \"tasks\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Record> r = DecodeRecord(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.status().message(), HasSubstr(c.error));
  }

  // Members a later agent adds are ignored.
  absl::StatusOr<Record> more =
      DecodeRecord(replaced("\"last_archive\":0", "\"last_archive\":0,\"new\":[1]"));
  ASSERT_TRUE(more.ok()) << more.status();
  // Equality with the untouched sample shows that the extra member changed no known field.
  EXPECT_EQ(*more, Sample());
}

}  // namespace
}  // namespace rz::status
