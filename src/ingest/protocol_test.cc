/*
 * Checks the text line decoder, the binary sample decoder and the stream framing of the ingest
 * protocol against literal inputs, exact error texts and randomly built lines. The text tests run
 * tables of good and bad lines, then compare the one-pass decoder with the full one, which serves
 * as the reference. The binary tests build their messages from small byte helpers instead of the
 * production encoder, so that an error shared by encoder and decoder cannot hide. The framing
 * tests feed those same messages through a scripted stream that controls where each read ends.
 * Random tests use fixed seeds, so a failing input comes back on the next run.
 */
#include "ingest/protocol.h"

#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::ingest {
namespace {

using telemetry::Observation;

TEST(DecodeProtoLineTest, Decodes) {
  struct Case {
    std::string line;
    // The cases name four fields and leave the rest at their defaults, which also states that this
    // form of the decoder sets no timestamp.
    Observation want;
  } cases[] = {
      {"42 a.b 12.5 g", {42, "a.b", 12.5, 'g'}},
      {"a.b 7", {0, "a.b", 7, 'd'}},
      {"0 a.b 7", {0, "a.b", 7, 'd'}},
      {"42 a.b 3 c @0.5", {42, "a.b", 6, 'c'}},
      {"42 a.b 3 c 0.25", {42, "a.b", 12, 'c'}},
      {"42 a.b 3 c @0.25", {42, "a.b", 12, 'c'}},
      {"a.b 250ms t", {0, "a.b", 250000, 't'}},
      {"a.b 250us t", {0, "a.b", 250, 't'}},
      {"a.b 2s t 0.1", {0, "a.b", 2 * 1000000 / 0.1, 't'}},
      {"a.b 1.5s t @0.5", {0, "a.b", 3000000, 't'}},
      {"a.b 5 t 0.5", {0, "a.b", 10, 't'}},
      {"  42   a.b  \t-1e3  c  ", {42, "a.b", -1000, 'c'}},
      {"\t\r42 a.b +2.5", {42, "a.b", 2.5, 'd'}},
      {"18446744073709551615 x 1", {18446744073709551615u, "x", 1, 'd'}},
      {"a.- 1 g", {0, "a.-", 1, 'g'}},
      {"a 1e-400", {0, "a", 0, 'd'}},  // underflow reads as zero; overflow is refused
      {std::string(255, 'n') + " 1", {0, std::string(255, 'n'), 1, 'd'}},
  };
  for (const Case& c : cases) {
    auto o = DecodeProtoLine(c.line);
    // Must be an ASSERT: reading the value of a StatusOr that holds an error ends the process, and
    // the remaining tests with it.
    ASSERT_TRUE(o.ok()) << c.line << ": " << o.status();
    EXPECT_EQ(*o, c.want) << c.line;
  }
}

// Only the line feed ends a line: a carriage return stays in it.
TEST(ForEachLineTest, NonEmptyLinesWithoutTheirLineFeeds) {
  // The case "\n\na\n\n\nb" covers leading and repeated line feeds: each one found right at the
  // start of a line gives an empty range, which is skipped, so just "a" and "b" come out.
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},   {"a b", {"a b"}},         {"a\nb\n", {"a", "b"}}, {"\n\na\n\n\nb", {"a", "b"}},
      {"\n", {}}, {"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The views point into the text, so they are copied into strings before they are compared.
    ForEachLine(c.text, [&](std::string_view line) { got.emplace_back(line); });
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The texts are compared whole because the listeners log them. The type appears as a decimal
// character code: 103 is 'g', 100 is 'd'. With no valid type field the default 'd' applies and the
// field is tried as a rate, which is why "a.b 1 x" complains about Type=100. A host of 2^64 does
// not fit, so the field is tried as a name and refused as one. For timers the message shows the
// number without its suffix: "5xs" is reported as "5x".
TEST(DecodeProtoLineTest, Refuses) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"a.b 250ms", "timer (t) expected"},
      {"a.b 5 g 0.5", "sampling rate is illegal for Type=103"},
      {"42 a.b", "not enough fields"},
      {"", "not enough fields"},
      {" \t\r ", "not enough fields"},
      {"42", "not enough fields"},
      {"42 a.b 1 g\r", "sampling rate is illegal for Type=100"},  // "g\r" is two characters
      {"a.b 1 x", "sampling rate is illegal for Type=100"},
      {"a.b 1 c x", "field isn't a legal sampling rate: x"},
      {"a.b 1 c @", "field isn't a legal sampling rate: "},
      {"a.b 1 c @@2", "field isn't a legal sampling rate: @2"},
      // Not finite, or a rate that is not above 0: refused instead of travelling on.
      {"a.b inf g", "field isn't a legal metric value: inf"},
      {"a.b -inf g", "field isn't a legal metric value: -inf"},
      {"a.b nan", "field isn't a legal metric value: nan"},
      {"a.b infs t", "field isn't a legal timer value: inf"},
      {"a.b 1e305s t", "field isn't a legal timer value: 1e305"},  // overflows times 10^6
      {"a.b 3 c @0", "field isn't a legal sampling rate: 0"},
      {"a.b 3 c -0.5", "field isn't a legal sampling rate: -0.5"},
      {"a.b 3 c @nan", "field isn't a legal sampling rate: nan"},
      {"a.b 3 c @inf", "field isn't a legal sampling rate: inf"},
      {"a.b 1e300 c 1e-300", "field isn't a legal sampling rate: 1e-300"},
      {"a.b 1 c 2 x", "too many fields: x"},
      {"a.b 1 g 2 x", "sampling rate is illegal for Type=103"},
      {"18446744073709551616 a.b 1", "field isn't a legal metric name: 18446744073709551616"},
      {"-1 a.b 1", "field isn't a legal metric name: -1"},
      {".5 a.b 1", "field isn't a legal metric name: .5"},
      {"a..b 1", "field isn't a legal metric name: a..b"},
      {std::string(256, 'n') + " 1", "field isn't a legal metric name: " + std::string(256, 'n')},
      // Bytes outside printable ASCII are shown escaped, so that a line cannot forge log text.
      {"a.b\t1", "field isn't a legal metric name: a.b\\x091"},
      {"a.b\r 1", "field isn't a legal metric name: a.b\\x0d"},
      {"a\x1b[2J 1", "field isn't a legal metric name: a\\x1b[2J"},
      {"a.b 1\xff", "field isn't a legal metric value: 1\\xff"},
      {"a.b 1 c \x7f", "field isn't a legal sampling rate: \\x7f"},
      {"a.b 1x", "field isn't a legal metric value: 1x"},
      {"a.b 1,5", "field isn't a legal metric value: 1,5"},
      {"a.b +-1", "field isn't a legal metric value: +-1"},
      {"a.b 1e999", "field isn't a legal metric value: 1e999"},
      {"a.b s t", "field isn't a legal timer value: "},
      {"a.b ms t", "field isn't a legal timer value: "},
      {"a.b us t", "field isn't a legal timer value: "},
      {"a.b 5xs t", "field isn't a legal timer value: 5x"},
      {"a.b 5ms c", "field must be t (Timer), but is: c"},
      {"a.b 5ms 0.5", "field must be t (Timer), but is: 0.5"},
      {"a.b 5ms t\r", "field must be t (Timer), but is: t\\x0d"},
  };
  for (const Case& c : cases) {
    auto o = DecodeProtoLine(c.line);
    ASSERT_FALSE(o.ok()) << c.line;
    EXPECT_EQ(o.status().message(), c.error) << c.line;
    // The batch form has to refuse the same lines and leave the batch as it was; a half-written
    // row would otherwise travel on with the good ones.
    telemetry::ObservationBatch batch;
    EXPECT_FALSE(DecodeProtoLine(c.line, &batch).ok());
    EXPECT_TRUE(batch.empty()) << c.line;
  }
}

// Compares the number parsing with strtod on 20,000 random decimals. Up to 17 digits are used so
// that many values lie beyond 2^53 (9007199254740992), where a digit string no longer converts
// exactly and the rounding has to be right.
TEST(DecodeProtoLineTest, ValuesReadExactlyAsStrtod) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    int digits = 1 + static_cast<int>(rng() % 17);
    std::string num;
    for (int d = 0; d < digits; ++d) num.push_back(static_cast<char>('0' + rng() % 10));
    // The range runs two past the last digit index: for "123", 0 gives ".123", 3 gives "123." and
    // 4 means no point at all.
    size_t point = rng() % (num.size() + 2);
    if (point <= num.size()) num.insert(point, ".");
    if (rng() % 3 == 0) num.insert(0, "-");
    if (num == "." || num == "-.") continue;
    // The name "a" is not a number, so it cannot be taken for a host, and the digits after it land
    // in the value field.
    auto o = DecodeProtoLine("a " + num);
    ASSERT_TRUE(o.ok()) << num << ": " << o.status();
    // Compared as bits, since == would call -0.0 and 0.0 equal and let a lost sign pass.
    EXPECT_EQ(std::bit_cast<uint64_t>(o->value),
              std::bit_cast<uint64_t>(std::strtod(num.c_str(), nullptr)))
        << num;
  }
}

// The first row is read back after the second append, so an append that disturbed an earlier row,
// its name included, would show here.
TEST(DecodeProtoLineTest, BatchFormMatches) {
  telemetry::ObservationBatch batch;
  ASSERT_TRUE(DecodeProtoLine("42 some.long.metric.name.here 3 c @0.5", &batch).ok());
  ASSERT_TRUE(DecodeProtoLine("a 1", &batch).ok());
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].ToObservation(),
            (Observation{42, "some.long.metric.name.here", 6, 'c', ts::Ts(), 0}));
  EXPECT_EQ(batch[1].name, "a");
}

// The one-pass decoder of plain lines must take the common lines (else it only costs) and
// must agree with the full decoder on every line it takes: random lines built from
// fields near the edges of the grammar compare the two.
TEST(DecodeProtoLineTest, FastPathAgreesWithTheFullDecoder) {
  // These lines must be taken, not merely agreed on. The last one shows that leading spaces and a
  // trailing carriage return do not send a line to the full decoder.
  for (std::string line : {"42 agents.hv_aggregator.beacon 1 g", "7 api.request.latency 250ms t",
                           "disk.sda.read_bytes 123456789 d", "42 cpu.user 3 c @0.5",
                           "net.eth0.rx.packets 98765.25 g", "a.b 2s t 0.1", "  a-b_c?D 5  \r"}) {
    Observation fast;
    ASSERT_TRUE(internal::FastDecodeForTest(line, &fast)) << line;
    auto full = internal::FullDecodeForTest(line);
    ASSERT_TRUE(full.ok()) << line;
    EXPECT_EQ(fast, *full) << line;
  }

  // Some entries lack the space that ends a field, so they merge with what follows: "9" before
  // "a.b" makes the name "9a.b", and "7\t" makes one field with a tab inside.
  const std::vector<std::string> hosts = {
      "",    "42 ", "0042 ", "18446744073709551615 ", "18446744073709551616 ", "1.5 ",
      "-1 ", "7\t", "9"};
  // Double dots and foreign bytes are placed around indexes 15 to 17, 26 and 32 of long names,
  // where a decoder that reads blocks of characters changes from one block to the next. The
  // lengths 255 and 256 stand on either side of the longest legal name.
  const std::vector<std::string> names = {"a.b",
                                          "a..b",
                                          "a.",
                                          ".a",
                                          "9a",
                                          "a-b_c?d",
                                          "A",
                                          "a\tb",
                                          "a\rb",
                                          "a/b",
                                          "\xc3\xa9",
                                          "loadgen.metric1234",
                                          "abcdefghijklmno..p",
                                          "abcdefghijklmnop..q",
                                          "abcdefghijklmnopqrstuvwxyzABCDEF.",
                                          "abcdefghijklmnop/q",
                                          "abcdefghijklmnopqrstuvwxyz\xc3\xa9",
                                          "a.b-c_d?e.f0123456789.ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                          std::string(255, 'x'),
                                          std::string(256, 'x')};
  // The 15- and 16-digit numbers straddle the point up to which every decimal integer fits a
  // double exactly. "5ss", "5m" and the bare suffixes probe the timer suffix, and "-0" the sign of
  // zero.
  const std::vector<std::string> values = {"1",
                                           "-0",
                                           "0.5",
                                           "5.",
                                           ".5",
                                           "123456789012345",
                                           "1234567890123456",
                                           "250ms",
                                           "2s",
                                           "3us",
                                           "s",
                                           "ms",
                                           "us",
                                           "1e3",
                                           "+1",
                                           "-",
                                           "inf",
                                           "5ss",
                                           "5m",
                                           "-2.5ms",
                                           "1.",
                                           "1.2.3",
                                           "0x10",
                                           "5\t"};
  const std::vector<std::string> types = {"", "c", "d", "g", "t", "x", "cc", "5", "t\r"};
  const std::vector<std::string> rates = {"",    "@0.5", "0.25", "@",    "@0",
                                          "@-1", "0.5x", "@@1",  "1e-1", "0.000000000000001"};
  // Two of these do not begin with a space and therefore do not separate: "\t" and "" glue the
  // neighbouring fields into one.
  const std::vector<std::string> seps = {" ", "  ", " \t", "\t", " \r", ""};
  const std::vector<std::string> tails = {"", " ", "\r", " \r ", " extra", "\t"};
  std::mt19937_64 rng(7);
  // The return type is spelled out because a lambda would otherwise deduce a plain std::string and
  // copy the element on each call.
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[rng() % v.size()];
  };
  int taken = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string line = pick(seps) + pick(hosts) + pick(names) + pick(seps) + pick(values);
    // Type and rate are left out independently, so a rate can directly follow the value, where the
    // type is expected.
    if (rng() % 2) line += pick(seps) + pick(types);
    if (rng() % 2) line += pick(seps) + pick(rates);
    line += pick(tails);
    Observation fast;
    // Declining a line is allowed, as it merely goes to the full decoder. What must not happen is
    // taking a line and giving a different answer, so the comparison covers just the lines taken.
    if (!internal::FastDecodeForTest(line, &fast)) continue;
    ++taken;
    auto full = internal::FullDecodeForTest(line);
    ASSERT_TRUE(full.ok()) << "fast path took a line the decoder refuses: \"" << line
                           << "\": " << full.status();
    EXPECT_EQ(fast, *full) << line;
    EXPECT_EQ(std::bit_cast<uint64_t>(fast.value), std::bit_cast<uint64_t>(full->value)) << line;
  }
  // Without this bound the loop could skip nearly all its lines and still pass. 500 of 200,000 is
  // 0.25 percent, so edits to the field lists have room, but lists that yield almost no plain
  // lines are noticed.
  EXPECT_GT(taken, 500);  // the generator reaches the fast path often
}

// Every byte at every place of a long name (where the fast path reads many characters at
// once) and of a short one: the fast path takes exactly the lines the full decoder takes,
// with the same result.
TEST(DecodeProtoLineTest, FastPathNameCharactersAgreeWithTheFullDecoder) {
  // 256 byte values at 8 positions in 2 lines each: 4,096 lines, tried exhaustively rather than at
  // random.
  for (int c = 0; c < 256; ++c) {
    for (size_t at : {size_t{1}, size_t{5}, size_t{15}, size_t{16}, size_t{17}, size_t{31},
                      size_t{32}, size_t{39}}) {
      std::string name = "abcdefghijklmnopqrstuvwxyz.0123456789_ABCD";
      name[at] = static_cast<char>(c);
      // In the first line the byte has more of the name behind it, in the second it is the name's
      // last character. A space at index 1 thus turns the second line into "a", two spaces and "2
      // g", which is still good and has to be taken.
      for (const std::string& line : {"42 " + name + " 1.5 c", name.substr(0, at + 1) + " 2 g"}) {
        Observation fast;
        const bool took = internal::FastDecodeForTest(line, &fast);
        // Stricter than the random test: here the fast path may not decline a line that the full
        // decoder accepts.
        auto full = internal::FullDecodeForTest(line);
        // A space cuts the name short and the line has a field too many (or a bad value).
        EXPECT_EQ(took, full.ok()) << "byte " << c << " at " << at << ": " << line;
        if (took && full.ok()) {
          EXPECT_EQ(fast, *full) << line;
        }
      }
    }
  }
}

// ---- binary -------------------------------------------------------------------------------

std::string Be(uint64_t v, int bytes) {
  std::string s;
  // Most significant byte first; the cast keeps the low 8 bits of each shift. Be(300, 2) gives 300
  // >> 8 = 1, then 44. Bits above the requested width are dropped.
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Takes 10 bytes plus the name, so Record(1, 'c', "a") is 11 bytes long. The length goes into a
// single byte, which limits names to 255 bytes.
std::string Record(double value, char type, std::string_view name) {
  return Be(std::bit_cast<uint64_t>(value), 8) + type + static_cast<char>(name.size()) +
         std::string(name);
}

// A message with the given records; the length field is the real length plus `skew`.
std::string Message(uint16_t count, std::vector<std::string> records, int skew = 0,
                    std::string trailing = "") {
  std::string body;
  for (const auto& r : records) body += r;
  body += trailing;
  // With one 11-byte record the real length is 16 + 11 = 27, so a skew of +1 or -1 writes 28 or
  // 26. A negative skew works although `len` is unsigned, because the sum wraps around to the
  // right value.
  size_t len = 16 + body.size();
  return Be(len + skew, 2) + Be(count, 2) + Be(0x0102030405060708u, 8) + Be(1700000000, 4) + body;
}

// An empty name and an infinite value pass here, whereas the text decoder refuses both. Host and
// timestamp stand once in the header and must appear on each observation.
TEST(DecodeObservationsBinTest, Decodes) {
  std::string msg =
      Message(3, {Record(1.5, 'c', "a.b"), Record(-2, 'd', ""),
                  Record(std::numeric_limits<double>::infinity(), 'g', std::string(255, 'z'))});
  auto obs = decodeObservationsBin(msg);
  ASSERT_TRUE(obs.ok()) << obs.status();
  ts::Ts t(1700000000);
  EXPECT_THAT(*obs, ::testing::ElementsAre(
                        Observation{0x0102030405060708u, "a.b", 1.5, 'c', t, 0},
                        Observation{0x0102030405060708u, "", -2, 'd', t, 0},
                        Observation{0x0102030405060708u, std::string(255, 'z'),
                                    std::numeric_limits<double>::infinity(), 'g', t, 0}));

  // The encoder produces what the decoder reads.
  std::string encoded;
  // Since the expected bytes come from the helpers above, this checks the encoder independently,
  // and not just that it can be read back.
  ASSERT_TRUE(EncodeObservationsBin(0x0102030405060708u, 1700000000, *obs, &encoded).ok());
  EXPECT_EQ(encoded, msg);
}

TEST(DecodeObservationsBinTest, Refuses) {
  std::string one = Record(1, 'c', "a");
  std::string header_only = Message(0, {});
  // Count and length agree with nothing behind the header, yet the size test comes first: a
  // message needs more than the 16 header bytes.
  std::string header_claims_16 = Be(16, 2) + Be(1, 2) + Be(1, 8) + Be(1, 4);
  struct Case {
    const char* what;
    // "name past the end" keeps the 8 value bytes and the type, then announces 5 name bytes and
    // supplies 2. "short record only" has 9 bytes, one less than a record with an empty name.
    std::string msg;
    std::string error;
  } cases[] = {
      {"empty", "", "payload is smaller than binary header length, not a valid message"},
      {"16 bytes", header_only,
       "payload is smaller than binary header length, not a valid message"},
      {"16 bytes saying 16", header_claims_16,
       "payload is smaller than binary header length, not a valid message"},
      {"length one more", Message(1, {one}, +1),
       "header specifies payload size 28 but payload is 27 bytes, corrupt data"},
      {"length one less", Message(1, {one}, -1),
       "header specifies payload size 26 but payload is 27 bytes, corrupt data"},
      {"name past the end", Message(1, {one.substr(0, 9) + '\x05' + "ab"}),
       "incomplete sample decoded: Additional bytes remaining in payload"},
      {"trailing bytes", Message(1, {one}, 0, "xyz"),
       "incomplete sample decoded: Additional bytes remaining in payload"},
      {"short record only", Message(1, {}, 0, "123456789"),
       "incomplete sample decoded: Additional bytes remaining in payload"},
      {"count 3, 2 records", Message(3, {one, one}),
       "header specifies 3 observations but sample has 2, corrupt data"},
      {"count 0, 1 record", Message(0, {one}),
       "header specifies 0 observations but sample has 1, corrupt data"},
      {"type t", Message(2, {one, Record(1, 't', "a")}), "invalid metric type received: t"},
      // Bytes that are not printable ASCII are escaped, never logged raw.
      {"type 0x01", Message(1, {Record(1, '\x01', "a")}), "invalid metric type received: \\x01"},
      {"type 0xff", Message(1, {Record(1, '\xff', "a")}), "invalid metric type received: \\xff"},
      {"type newline", Message(1, {Record(1, '\n', "a")}), "invalid metric type received: \\x0a"},
  };
  for (const Case& c : cases) {
    auto obs = decodeObservationsBin(c.msg);
    ASSERT_FALSE(obs.ok()) << c.what;
    EXPECT_EQ(obs.status().message(), c.error) << c.what;
    telemetry::ObservationBatch batch;
    // The row already in the batch shows that a failure takes back just its own rows. It matters
    // in cases such as "type t", where a good record comes before the bad one: clearing the batch
    // would lose "kept", and doing nothing would leave two rows.
    batch.Add(9, "kept", 1, 'g', ts::Ts(1));
    EXPECT_FALSE(decodeObservationsBin(c.msg, &batch).ok());
    ASSERT_EQ(batch.size(), 1u) << c.what << ": a partial list was kept";
    EXPECT_EQ(batch[0].name, "kept");
  }
  // The "no metrics" message needs a walk that ends with nothing decoded and nothing left,
  // which a length check before it always prevents; it is kept for completeness.
}

// ---- stream framing ----------------------------------------------------------------------

// Hands out the scripted chunks, one per Read (split further when the caller asks for
// less), then the end of the stream or a given error.
class ScriptedReader : public StreamReader {
 public:
  // Chunks must not be empty, since Read would then return 0, and a StreamReader promises at least
  // 1 byte.
  explicit ScriptedReader(std::vector<std::string> chunks, absl::Status end = EndOfStream())
      : chunks_(chunks.begin(), chunks.end()), end_(end) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    ++reads_;
    // The end is sticky: once the chunks are used up, each further call returns the same status.
    if (chunks_.empty()) return end_;
    std::string& c = chunks_.front();
    size_t k = std::min(n, c.size());
    memcpy(buf, c.data(), k);
    // What the caller did not ask for stays at the front for the next call, as on a real socket.
    c.erase(0, k);
    // `c` refers to the element removed here and must not be used afterwards.
    if (c.empty()) chunks_.pop_front();
    return k;
  }
  int reads_ = 0;

 private:
  std::deque<std::string> chunks_;
  absl::Status end_;
};

// The messages are 27 and 28 bytes long and arrive as one chunk of 55. Bytes cannot be given back
// to a StreamReader, so getBinaryMsg may not ask for more than the current message needs, or the
// start of the second would be lost.
TEST(GetBinaryMsgTest, ReadsBackToBackMessages) {
  std::string a = Message(1, {Record(1, 'c', "a")});
  std::string b = Message(1, {Record(2, 'g', "bb")});
  ScriptedReader r({a + b});  // both in one write
  std::vector<char> buf(kBinaryBufferSize);
  for (const std::string& want : {a, b}) {
    auto n = getBinaryMsg(r, buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(std::string(buf.data(), *n), want);
    EXPECT_TRUE(decodeObservationsBin(std::string_view(buf.data(), *n)).ok());
  }
  // A stream that ends between two messages gives the plain end-of-stream error, which callers can
  // tell from one that ends inside a message.
  auto end = getBinaryMsg(r, buf.data(), buf.size());
  EXPECT_TRUE(IsEndOfStream(end.status()));
  // A buffer of size 0 gives length 0 and no error, even though this stream has already ended.
  EXPECT_EQ(getBinaryMsg(r, buf.data(), 0).value(), 0u);
}

TEST(GetBinaryMsgTest, ContinuesShortReads) {
  // 29 bytes, delivered as 1 + 1 + 5 + 22, so both the prefix and the body need more than one
  // read.
  std::string a = Message(1, {Record(1, 'c', "abc")});
  // The prefix arrives one byte at a time, the body in two pieces.
  ScriptedReader r({a.substr(0, 1), a.substr(1, 1), a.substr(2, 5), a.substr(7)});
  std::vector<char> buf(kBinaryBufferSize);
  auto n = getBinaryMsg(r, buf.data(), buf.size());
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(std::string(buf.data(), *n), a);
}

// A prefix counts itself, and values below 3 leave no room for a body. 7736 is one more than the
// buffer holds. The counts in the truncation texts include the prefix: 2 + 10 = 12 bytes of 30.
TEST(GetBinaryMsgTest, FramingErrors) {
  std::vector<char> buf(kBinaryBufferSize);
  struct Case {
    const char* what;
    // The two oversized prefixes come with no body, so the error has to arise from the prefix
    // alone; a further read would meet the end of the stream and report something else.
    std::vector<std::string> chunks;
    std::string error;
  } cases[] = {
      {"prefix 0", {Be(0, 2) + "xxxx"}, "message header read has invalid payload"},
      {"prefix 1", {Be(1, 2) + "xxxx"}, "message header read has invalid payload"},
      {"prefix 2", {Be(2, 2) + "xxxx"}, "message header read has invalid payload"},
      {"prefix 7736", {Be(7736, 2)}, "buffer is too small for message size 7736"},
      {"prefix 65535", {Be(65535, 2)}, "buffer is too small for message size 65535"},
      {"body cut short",
       {Be(30, 2) + "0123456789"},
       "message truncated, read 12 bytes of 30 needed"},
      {"prefix cut short", {Be(30, 2).substr(0, 1)}, "message truncated, read 1 bytes of 2 needed"},
      {"nothing", {}, "EOF"},
  };
  for (const Case& c : cases) {
    ScriptedReader r(c.chunks);
    auto n = getBinaryMsg(r, buf.data(), buf.size());
    ASSERT_FALSE(n.ok()) << c.what;
    EXPECT_EQ(n.status().message(), c.error) << c.what;
  }
  // A read error other than the end of the stream is returned as is.
  ScriptedReader broken({}, absl::UnavailableError("read unix: connection reset by peer"));
  // The text must arrive unchanged, as it is what tells a broken connection from a finished one in
  // the log.
  EXPECT_EQ(getBinaryMsg(broken, buf.data(), buf.size()).status().message(),
            "read unix: connection reset by peer");
  // A 7,735-byte message fits the buffer exactly.
  std::string big = Message(1, {Record(1, 'g', std::string(255, 'q'))});
  std::string pad;
  std::vector<std::string> recs;
  size_t len = 16;
  // 265 is a record with a 255-byte name. The loop adds 29 of them, 16 + 29 * 265 = 7701, and
  // stops because a thirtieth would reach 7966.
  while (len + 265 <= 7735) {
    recs.push_back(Record(1, 'g', std::string(255, 'q')));
    len += 265;
  }
  // Fills the remaining 34 bytes: 10 of overhead and a 24-byte name. The remainder has to be at
  // least 10, or the name length would wrap below zero; recheck this if the buffer size changes.
  recs.push_back(Record(1, 'g', std::string(7735 - len - 10, 'r')));
  std::string max = Message(static_cast<uint16_t>(recs.size()), recs);
  // Guards the arithmetic above: with a shorter message the test would pass without touching the
  // limit.
  ASSERT_EQ(max.size(), 7735u);
  ScriptedReader r({max});
  auto n = getBinaryMsg(r, buf.data(), buf.size());
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_TRUE(decodeObservationsBin(std::string_view(buf.data(), *n)).ok());
}

}  // namespace
}  // namespace rz::ingest
