/*
 * Tests the series JSON writer and reader, the gzip codec on top of them, and the arena that can
 * hold point lists. One test pins the written bytes literally; others then use MarshalSeries as
 * the reference for the streamed text and for the errors of CompressSeries. Round trips compare
 * whole payloads through the defaulted equality operators. The tests share only the Sample
 * payload, which is built afresh on each call, so they can run in any order.
 */
#include "series/series.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/json/json.h"
#include "gtest/gtest.h"
#include "series/codec.h"

namespace rz::series {
namespace {

// The payload reaches the limits of the integer fields: the largest host, the last multiple of 60
// that fits in start_ts, and the largest X. It also has a name that needs escaping, a series
// without points, and a second host, so that commas are written at each level.
std::vector<HostMetrics> Sample() {
  return {
      {18446744073709551615ull,
       {{"host.cpu.user", 120, {{5, 12.5}, {70, 1e-7}}},
        {"a<b>&\"c\"", 4294967280u, {{0, 123456789012345680000.0}, {4294967295u, 5e-324}}},
        {"empty", 60, {}}}},
      {7, {{"x", 0, {{1, 1.7976931348623157e308}, {2, 1e21}, {3, 0.1}}}}},
  };
}

TEST(SeriesJsonTest, ExactForm) {
  absl::StatusOr<std::string> json = MarshalSeries(Sample());
  ASSERT_TRUE(json.ok()) << json.status();
  EXPECT_EQ(
      *json,
      R"([{"host":18446744073709551615,"metrics":[)"
      R"({"name":"host.cpu.user","startts":120,"points":[{"X":5,"Y":12.5},{"X":70,"Y":1e-7}]},)"
      R"({"name":"a\u003cb\u003e\u0026\"c\"","startts":4294967280,"points":[)"
      R"({"X":0,"Y":123456789012345680000},{"X":4294967295,"Y":5e-324}]},)"
      R"({"name":"empty","startts":60,"points":[]}]},)"
      R"({"host":7,"metrics":[{"name":"x","startts":0,"points":[)"
      R"({"X":1,"Y":1.7976931348623157e+308},{"X":2,"Y":1e+21},{"X":3,"Y":0.1}]}]}])");
  EXPECT_EQ(*MarshalSeries({}), "[]");
}

// Points are written on short paths for small X and whole Y; each must give the bytes of the
// general number writer, on both sides of every boundary.
TEST(SeriesJsonTest, PointShortcutsWriteTheGeneralForm) {
  // WriteX changes path at 10 and at 100, so 9, 10, 99 and 100 are the values that matter most
  // here.
  const uint32_t xs[] = {0, 9, 10, 59, 99, 100, 4294967295u};
  // WriteY's short path takes whole values from 1 up to 2^53 - 1. 0.5, 0.0 and -3 fall below it
  // and 2^53 is the first above it. 4999.0000000000009 is in range but truncates to 4999, which no
  // longer equals it, so it must go to the general writer.
  const double ys[] = {0.5,        1,        7,          1e15, 999999999999999,    1e15 + 1,
                       0x1p53 - 1, 0x1p53,   0x1p53 + 2, 1e20, 4999.0000000000009, -3,
                       1e-7,       2.5e-300, 0.0};
  for (uint32_t x : xs) {
    for (double y : ys) {
      absl::StatusOr<std::string> json = MarshalSeries({{1, {{"m", 0, {{x, y}}}}}});
      ASSERT_TRUE(json.ok()) << json.status();
      EXPECT_EQ(*json, absl::StrCat(R"([{"host":1,"metrics":[{"name":"m","startts":0,"points":[)",
                                    R"({"X":)", x, R"(,"Y":)", json::FormatDouble(y), "}]}]}]"))
          << x << " " << y;
    }
  }
}

TEST(SeriesJsonTest, ReadsBackWhatItWrites) {
  const auto sample = Sample();
  absl::StatusOr<std::vector<HostMetrics>> back = UnmarshalSeries(*MarshalSeries(sample));
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(*back, sample);
}

// The bad value follows a good point, so the writer has already produced text when it stops. The
// plain, compressed and piecewise paths must all report the same status.
TEST(SeriesJsonTest, NonFiniteValueFails) {
  for (double y : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    std::vector<HostMetrics> p = {{1, {{"a", 60, {{0, 1}, {1, y}}}}}};
    absl::StatusOr<std::string> json = MarshalSeries(p);
    EXPECT_EQ(json.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(CompressSeries(p, -1).status(), json.status());
    EXPECT_EQ(CompressSeries(p, -1, 1).status(), json.status());  // in pieces
  }
  std::vector<HostMetrics> p = {{1, {{"a", 60, {{0, -std::numeric_limits<double>::infinity()}}}}}};
  EXPECT_EQ(MarshalSeries(p).status().message(), "json: unsupported value: -Inf");
}

// A null or absent member leaves the field at its default: the second series gets an empty name
// and a start of 0, and host 4 gets no series.
TEST(SeriesJsonTest, ReadingAcceptsNullsAndUnknownMembers) {
  absl::StatusOr<std::vector<HostMetrics>> got = UnmarshalSeries(
      R"([{"host":3,"extra":{"a":[1]},"metrics":[{"name":"n","startts":60,"points":null},)"
      R"({"name":null,"points":[{"X":1,"Y":2}]}]},{"host":4,"metrics":null}])");
  ASSERT_TRUE(got.ok()) << got.status();
  std::vector<HostMetrics> want = {{3, {{"n", 60, {}}, {"", 0, {{1, 2.0}}}}}, {4, {}}};
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(UnmarshalSeries("null")->empty());
}

// The two integers that are too large fail at different steps. 18446744073709551616 does not fit
// in 64 bits, so the parser holds it as a floating-point number and the type check refuses it.
// 4294967296 parses as an integer and is refused by the range check for uint32_t.
TEST(SeriesJsonTest, ReadingRefusesBadInput) {
  const char* cases[] = {
      "",
      "[",
      "{}",
      "[1]",
      R"([{"host":-1,"metrics":[]}])",
      R"([{"host":1.5,"metrics":[]}])",
      R"([{"host":18446744073709551616,"metrics":[]}])",
      R"([{"host":"1","metrics":[]}])",
      R"([{"host":1,"metrics":{}}])",
      R"([{"host":1,"metrics":[{"name":5}]}])",
      R"([{"host":1,"metrics":[{"name":"a","startts":4294967296}]}])",
      R"([{"host":1,"metrics":[{"name":"a","points":[{"X":4294967296,"Y":1}]}]}])",
      R"([{"host":1,"metrics":[{"name":"a","points":[{"X":1,"Y":"1"}]}]}])",
      R"([{"host":1,"metrics":[{"name":"a","points":[[1,2]]}]}])",
      R"([{"host":1,"metrics":[]}] trailing)",
  };
  for (const char* c : cases) {
    EXPECT_EQ(UnmarshalSeries(c).status().code(), absl::StatusCode::kInvalidArgument) << c;
  }
}

TEST(SeriesCodecTest, RoundTripAtEveryLevel) {
  const auto sample = Sample();
  for (int level = -2; level <= 9; ++level) {
    absl::StatusOr<std::string> packed = CompressSeries(sample, level);
    ASSERT_TRUE(packed.ok()) << level << " " << packed.status();
    // A gzip member has a header of at least 10 bytes and a trailer of 8, hence 18; the next two
    // checks are its magic bytes.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ((*packed)[0], '\x1f');
    EXPECT_EQ((*packed)[1], '\x8b');
    absl::StatusOr<std::vector<HostMetrics>> back = UncompressSeries(*packed);
    ASSERT_TRUE(back.ok()) << level << " " << back.status();
    EXPECT_EQ(*back, sample) << level;
  }
}

// The pieces of StreamSeriesJson are today's JSON cut at host and series ends, none longer
// than asked unless one series alone is; a payload whose bound fits is one piece.
TEST(SeriesJsonTest, StreamedInPiecesGivesTheSameText) {
  std::vector<HostMetrics> payload = Sample();
  MetricSeries& long_one = payload[1].metrics[0];
  // The series grows to 400 points, well over 1000 bytes of text, so for each of the three smaller
  // piece sizes it needs an oversized buffer of its own.
  for (uint32_t x = 3; x < 400; ++x) long_one.points.push_back({x, x / 3.0});
  const std::string whole = MarshalSeries(payload).value();
  for (size_t piece : {size_t{1}, size_t{100}, size_t{1000}, SeriesJsonBound(payload)}) {
    SCOPED_TRACE(piece);
    std::vector<std::string> pieces;
    ASSERT_TRUE(StreamSeriesJson(payload, piece, [&](std::string_view p) {
                  pieces.emplace_back(p);
                  return absl::OkStatus();
                }).ok());
    EXPECT_EQ(absl::StrJoin(pieces, ""), whole);
    // The last piece is left out because it ends with the "]" of the payload. An earlier one may
    // end with "[" when a host's opening was written but its first series did not fit.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_TRUE(pieces[i].ends_with("]}") || pieces[i].ends_with("[")) << pieces[i];
      // StreamSeriesJson raises a smaller request to 64 bytes, so for a piece size of 1 the limit
      // to check against is 64.
      if (pieces[i].size() > std::max<size_t>(piece, 64)) {  // one series alone
        size_t series = 0;
        for (size_t at = 0; (at = pieces[i].find(R"({"name":)", at)) != std::string::npos; ++at) {
          ++series;
        }
        EXPECT_EQ(series, 1u) << pieces[i];
      }
    }
    if (piece >= SeriesJsonBound(payload)) {
      EXPECT_EQ(pieces.size(), 1u);
    }
  }
  // The sink's error ends the stream.
  int calls = 0;
  // A size of 1 splits the payload into many pieces, so a count of one call shows that nothing
  // more is handed over after the error.
  EXPECT_EQ(StreamSeriesJson(payload, 1,
                             [&](std::string_view) {
                               ++calls;
                               return absl::DataLossError("sink");
                             })
                .message(),
            "sink");
  EXPECT_EQ(calls, 1);
}

TEST(SeriesCodecTest, RefusesUnknownLevels) {
  // -3 and 10 are the nearest values outside the accepted range of -2 to 9.
  for (int level : {-3, 10, 100}) {
    absl::StatusOr<std::string> packed = CompressSeries(Sample(), level);
    EXPECT_EQ(packed.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(packed.status().message(),
              "gzip: invalid compression level: " + std::to_string(level));
  }
}

TEST(SeriesCodecTest, GunzipLargeAndConcatenated) {
  std::string big;
  // The product stays within int: 199999 * 7919 is 1583792081. A loop running past i = 271181
  // would overflow it.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  for (int level : {-2, 0, 1, 6, 9}) {
    absl::StatusOr<std::string> z = Gzip(big, level);
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(*Gunzip(*z), big) << level;
  }
  // Gzip data may consist of several members, and their contents must come out joined even when
  // the levels differ.
  std::string two = *Gzip("hello ", 6) + *Gzip("world", 1);
  EXPECT_EQ(*Gunzip(two), "hello world");
  EXPECT_EQ(*Gunzip(*Gzip("", 6)), "");
}

TEST(SeriesCodecTest, GunzipRefusesDamagedData) {
  const std::string good = *Gzip(std::string(5000, 'a') + "tail", 6);
  std::string bad_crc = good;
  // The trailer is four bytes of CRC and then four of length, so the sixth byte from the end lies
  // in the CRC. The body still inflates, and only the checksum comparison can catch the change.
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_body = good;
  // The fixed gzip header takes bytes 0 to 9, so byte 12 lies beyond it.
  bad_body[12] ^= 0x55;
  const std::string cases[] = {
      "",
      "not gzip at all",
      good.substr(0, good.size() / 2),
      good.substr(0, good.size() - 1),
      bad_crc,
      good + "garbage after the member",
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Gunzip(c).status().code(), absl::StatusCode::kInvalidArgument) << c.size();
  }
  // A damaged body either fails to inflate or fails its checksum; it never passes.
  EXPECT_FALSE(Gunzip(bad_body).ok());
  EXPECT_EQ(UncompressSeries("xx").status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace rz::series

namespace rz::series {
namespace {

// Lists in an arena: growth past the arena goes to the heap, a copy is a heap list that
// outlives the arena, and moving a list keeps its storage.
TEST(PointArenaTest, ListsOutliveTheirArenaOnlyAsCopies) {
  // Declared outside the block so that the copies are still there when the arena and the lists in
  // it are destroyed.
  std::vector<MetricSeries> copies;
  {
    // Room for two lists of 60 points: each reserve below takes 60 * 12 = 720 bytes, already a
    // multiple of 16, so Take adds no padding.
    auto arena = std::make_shared<PointArena>(2 * 60 * sizeof(MetricPoint));
    MetricSeries a{"a", 60, PointList(PointAllocator<MetricPoint>(arena))};
    MetricSeries b{"b", 60, PointList(PointAllocator<MetricPoint>(arena))};
    a.points.reserve(60);
    b.points.reserve(60);
    EXPECT_TRUE(arena->Owns(a.points.data()));
    EXPECT_TRUE(arena->Owns(b.points.data()));
    // The 61st point needs a larger block. The check below relies on the arena having no room left
    // for it, so that allocate falls back to the heap; the old block is not freed, as the arena
    // owns it.
    for (uint32_t i = 0; i < 100; ++i) a.points.push_back({i, 1.0 + i});  // outgrows it
    EXPECT_FALSE(arena->Owns(a.points.data()));
    b.points.push_back({3, 4.5});
    const MetricPoint* before = b.points.data();
    MetricSeries moved = std::move(b);
    EXPECT_EQ(moved.points.data(), before);
    // Copying selects a default allocator, so the copied list has no arena, even for moved, whose
    // own points are still inside it.
    copies.push_back(a);
    copies.push_back(moved);
    EXPECT_FALSE(arena->Owns(copies[1].points.data()));
  }
  // The arena is gone with its last list; the copies hold their own points.
  ASSERT_EQ(copies[0].points.size(), 100u);
  EXPECT_EQ(copies[0].points[99].y, 100.0);
  // List equality compares the points and not the allocators, so a list built on the spot will do
  // as the expected value.
  EXPECT_EQ(copies[1].points, PointList({{3, 4.5}}));
}

}  // namespace
}  // namespace rz::series
