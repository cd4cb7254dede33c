#include "core/gzip/gzip.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::gzip {
namespace {

using ::testing::HasSubstr;

std::string Sample() {
  std::string s;
  for (int i = 0; i < 200000; ++i) absl::StrAppend(&s, i * 7919 % 100003, ",");
  return s;
}

std::string WriterCompress(std::string_view data, int level, size_t piece) {
  std::string out;
  Writer w([&](std::string_view p) {
    out.append(p);
    return absl::OkStatus();
  });
  EXPECT_TRUE(w.Init(level).ok());
  for (size_t i = 0; i < data.size(); i += piece) {
    EXPECT_TRUE(w.Write(data.substr(i, piece)).ok());
  }
  EXPECT_TRUE(w.Close().ok());
  return out;
}

TEST(GzipTest, EveryLevelRoundTripsThroughBothCompressors) {
  const std::string big = Sample();
  for (int level = kHuffmanOnly; level <= kBestCompression; ++level) {
    SCOPED_TRACE(level);
    absl::StatusOr<std::string> z = Compress(big, level);
    ASSERT_TRUE(z.ok()) << z.status();
    EXPECT_EQ(Decompress(*z, kNoLimit).value(), big);
    if (level != kNoCompression) {
      EXPECT_LT(z->size(), big.size() / 2);
    }
    EXPECT_EQ(Decompress(WriterCompress(big, level, 7777), big.size()).value(), big);
  }
  EXPECT_EQ(Decompress(Compress("", 6).value(), 0).value(), "");
  // Written by another implementation (Python's gzip module).
  static constexpr char kPython[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c"
      "\xe0\x02\x00\x86\x1f\x82\xa4\x0c\x00\x00\x00";
  const std::string python(kPython, sizeof kPython - 1);  // NUL bytes included
  EXPECT_EQ(Decompress(python, 100).value(), "hello, gzip\n");
  // Several members in a row read as one text.
  EXPECT_EQ(
      Decompress(Compress("hello ", 1).value() + Compress("world", kHuffmanOnly).value() + python,
                 kNoLimit)
          .value(),
      "hello worldhello, gzip\n");
}

// Pieces in, the whole text out; one piece gives Compress's bytes, and so does level -2
// however the text is cut (zlib's output does not depend on how its input was handed over).
TEST(GzipTest, PieceCompressorGivesBackTheWholeText) {
  const std::string big = Sample();
  for (int level : {kHuffmanOnly, kDefaultCompression, kNoCompression, 1, kBestCompression}) {
    for (size_t piece : {size_t{1000}, size_t{65536}, big.size()}) {
      SCOPED_TRACE(absl::StrCat(level, " ", piece));
      PieceCompressor c;
      ASSERT_TRUE(c.Init(level, big.size()).ok());
      for (size_t i = 0; i < big.size(); i += piece) {
        ASSERT_TRUE(c.Add(std::string_view(big).substr(i, piece)).ok());
      }
      absl::StatusOr<std::string> packed = c.Finish();
      ASSERT_TRUE(packed.ok()) << packed.status();
      EXPECT_EQ(Decompress(*packed, kNoLimit).value(), big);
      // Packed bytes wait to be sent: they keep no room reserved for the whole text.
      EXPECT_LE(packed->capacity(), packed->size() + packed->size() / 4 + 32)
          << packed->size() << " bytes";
      if (level == kHuffmanOnly || piece == big.size()) {
        EXPECT_EQ(*packed, Compress(big, level).value());
      } else {
        EXPECT_NE(*packed, Compress(big, level).value());  // members of their own
      }
      EXPECT_EQ(c.Add("x").code(), absl::StatusCode::kFailedPrecondition);
    }
    // Nothing added: the compressed empty text.
    PieceCompressor empty;
    ASSERT_TRUE(empty.Init(level, 0).ok());
    EXPECT_EQ(empty.Finish().value(), Compress("", level).value());
  }
  PieceCompressor c;
  EXPECT_EQ(c.Add("x").code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(c.Init(10, 1).message(), "gzip: invalid compression level: 10");
  // A bound far below the text makes the output space grow.
  ASSERT_TRUE(c.Init(6, 10).ok());
  ASSERT_TRUE(c.Add(big).ok());
  EXPECT_EQ(c.Finish().value(), Compress(big, 6).value());
}

TEST(GzipTest, InvalidLevelsAreRefused) {
  for (int level : {-3, 10, 100}) {
    const std::string want = absl::StrCat("gzip: invalid compression level: ", level);
    EXPECT_EQ(Compress("x", level).status().message(), want);
    EXPECT_EQ(Compress("x", level).status().code(), absl::StatusCode::kInvalidArgument);
    Writer w([](std::string_view) { return absl::OkStatus(); });
    EXPECT_EQ(w.Init(level).message(), want);
  }
}

TEST(GzipTest, DamagedDataIsRefusedWithItsReason) {
  const std::string good = Compress(std::string(5000, 'a') + "tail", 6).value();
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_len = good;
  bad_len[bad_len.size() - 1] ^= 1;
  std::string bad_method = good;
  bad_method[2] = 7;
  std::string bad_block = good;
  bad_block[10] = '\xff';  // block type 3 does not exist
  struct Case {
    std::string name, data;
    absl::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "", absl::StatusCode::kOutOfRange, "EOF"},
      {"not gzip", "not gzip at all", absl::StatusCode::kInvalidArgument, "gzip: invalid header"},
      {"short", "\x1f\x8b\x08", absl::StatusCode::kInvalidArgument, "gzip: invalid header"},
      {"method", bad_method, absl::StatusCode::kInvalidArgument, "gzip: invalid header"},
      {"half", good.substr(0, good.size() / 2), absl::StatusCode::kOutOfRange, "unexpected EOF"},
      {"no last byte", good.substr(0, good.size() - 1), absl::StatusCode::kOutOfRange,
       "unexpected EOF"},
      {"crc", bad_crc, absl::StatusCode::kDataLoss, "gzip: invalid checksum"},
      {"length", bad_len, absl::StatusCode::kDataLoss, "gzip: invalid checksum"},
      {"garbage after", good + "garbage", absl::StatusCode::kInvalidArgument,
       "gzip: invalid header"},
      {"one byte after", good + "\x1f", absl::StatusCode::kInvalidArgument, "gzip: invalid header"},
      {"next member cut", good + good.substr(0, 12), absl::StatusCode::kOutOfRange,
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> r = Decompress(c.data, kNoLimit);
    EXPECT_EQ(r.status().code(), c.code);
    EXPECT_EQ(r.status().message(), c.message);
  }
  absl::Status block = Decompress(bad_block, kNoLimit).status();
  EXPECT_EQ(block.code(), absl::StatusCode::kDataLoss);
  EXPECT_THAT(block.message(), HasSubstr("flate: corrupt input: "));
}

TEST(GzipTest, TheCapStopsABombAndKeepsWhatWasRead) {
  // 64 MiB of zeros pack into about 64 KiB.
  const std::string bomb = Compress(std::string(size_t{64} << 20, '\0'), 9).value();
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  std::string partial;
  absl::StatusOr<std::string> r = Decompress(bomb, 1 << 20, &partial);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(r.status().message(), "gzip: inflates to more than 1048576 bytes");
  EXPECT_EQ(partial, std::string(1 << 20, '\0'));

  // Exactly at the cap is fine, one byte below is not; a lying size in the trailer changes
  // neither.
  const std::string text = Sample();
  const std::string z = Compress(text, 6).value();
  EXPECT_EQ(Decompress(z, text.size()).value(), text);
  EXPECT_EQ(Decompress(z, text.size() - 1).status().code(), absl::StatusCode::kResourceExhausted);
  std::string liar = z;
  liar[liar.size() - 1] = '\x7f';  // claims about 2 GiB
  EXPECT_EQ(Decompress(liar, text.size() - 1).status().code(),
            absl::StatusCode::kResourceExhausted);

  // A truncated stream hands back what it inflated.
  partial.clear();
  EXPECT_FALSE(Decompress(z.substr(0, z.size() / 2), kNoLimit, &partial).ok());
  EXPECT_FALSE(partial.empty());
  EXPECT_EQ(partial, text.substr(0, partial.size()));
}

TEST(GzipTest, WriterPassesOnTheSinkError) {
  int calls = 0;
  Writer w([&](std::string_view) {
    ++calls;
    return absl::UnavailableError("disk full");
  });
  ASSERT_TRUE(w.Init(kDefaultCompression).ok());
  // Incompressible input fills the 64 KiB buffer, so the sink is called during Write.
  std::string noise(1 << 20, '\0');
  uint32_t x = 1;
  for (char& c : noise) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  EXPECT_EQ(w.Write(noise).message(), "disk full");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(w.Close().ok());
  EXPECT_EQ(calls, 1);  // a failed writer does not call the sink again
}

}  // namespace
}  // namespace rz::gzip

namespace rz::gzip {
namespace {

// The input is released once, after compressing and whatever the outcome.
TEST(GzipReleaseTest, ReleasesTheInputOnceOnEveryPath) {
  const std::string data(100000, 'a');
  for (int level : {-1, -2, 9, 42}) {
    int calls = 0;
    absl::StatusOr<std::string> z = Compress(data, level, [&calls] { ++calls; });
    EXPECT_EQ(calls, 1) << level;
    if (level == 42) {
      EXPECT_FALSE(z.ok());
      continue;
    }
    ASSERT_TRUE(z.ok()) << z.status();
    EXPECT_EQ(*Decompress(*z, kNoLimit), data);
  }
}

}  // namespace
}  // namespace rz::gzip
