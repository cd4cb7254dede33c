/*
 * Checks how a pending unit moves from raw host entries to one packed string, and how the backlog
 * and the per-host series tally keep their counts. The unit tests build entries, pass a packer
 * function to Pack, then read back the comment, the packed bytes or the raw entries. Failures come
 * in two forms: a packer's error returns as a status, while misuse raises a Failure that
 * FailureText turns into text. The backlog from CreateBacklog and the tally behind ObsPerHost are
 * process-wide, so the tests that touch them share that state with whatever ran earlier in the
 * process.
 */
#include "agent/workunit/workunit.h"

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_join.h"
#include "core/panic.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "log/testing/captured_log.h"
#include "series/codec.h"

namespace rz::workunit {
namespace {

using series::MetricSeries;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// `n` series of `host` starting in minute `minute`.
HostMetrics Entry(uint64_t host, int n, uint32_t minute = 28333334) {
  // The product minute * 60 is computed in 32 bits: the default gives 1700000040, which fits.
  // Series i is named "m" plus i and holds one point of value 1.5 + i, so Entry(7, 3) has m0, m1
  // and m2. With n = 0 the host has no series.
  HostMetrics h{host, {}};
  for (int i = 0; i < n; ++i) {
    h.metrics.push_back(MetricSeries{"m" + std::to_string(i), minute * 60, {{1, 1.5 + i}}});
  }
  return h;
}

// Whether `comment` is "(" + the host pieces in some order + `rest` (or, with `prefix`,
// begins so): the hosts of a comment may come in any order.
bool HostsInAnyOrder(const std::string& comment, std::vector<std::string> hosts,
                     const std::string& rest, bool prefix = false) {
  // next_permutation walks upwards from the current order and stops after the last one, so an
  // unsorted start would skip orders. With no hosts the loop still runs once and compares against
  // "(" + rest.
  std::sort(hosts.begin(), hosts.end());
  do {
    const std::string want = "(" + absl::StrJoin(hosts, "") + rest;
    if (prefix ? comment.starts_with(want) : comment == want) return true;
  } while (std::next_permutation(hosts.begin(), hosts.end()));
  return false;
}

// The message of the Failure that `f` raises, or "" when it raises none.
template <typename F>
std::string FailureText(F f) {
  // Only Failure is caught; another exception type passes through and fails the test.
  try {
    f();
  } catch (const Failure& e) {
    return e.message();
  }
  return "";
}

// The input is ignored, so the packed size is known in advance. The counter is held by pointer and
// must outlive the packer; it shows whether Pack really called it.
Packer FixedPacker(size_t bytes, int* calls = nullptr) {
  return [bytes, calls](const std::vector<HostMetrics>&) -> absl::StatusOr<std::string> {
    if (calls != nullptr) ++*calls;
    return std::string(bytes, 'z');
  };
}

TEST(PendingUnitTest, CommentAfterPack) {
  PendingUnit u = NewPendingUnit({Entry(7, 3), Entry(9, 1)});
  // Host 7 gets a second entry instead of a larger first one, which is why the comment shows "3+2"
  // and not "5".
  u.Append({Entry(7, 2)});
  // The comment is written by Pack, so it is still empty here.
  EXPECT_EQ(u.GetComment(), "");
  ASSERT_TRUE(u.Pack(FixedPacker(512)).ok());
  // Three entries give one minute, because they share the default start minute. The order of hosts
  // is free, but the counts within a host follow the order of its entries.
  EXPECT_TRUE(HostsInAnyOrder(u.GetComment(),
                              {"host 7 has 3+2 MetricsSeries; ", "host 9 has 1 MetricsSeries; "},
                              "1 minutes packed to 512 bytes)"))
      << u.GetComment();
  EXPECT_TRUE(u.IsPacked());
  EXPECT_EQ(u.GetPacked(), std::string(512, 'z'));
}

// The number in the comment is that of distinct start minutes, not of entries: minutes 100 and 101
// of one host give 2, while two hosts both in minute 100 give 1.
TEST(PendingUnitTest, MinuteCount) {
  const struct {
    std::vector<HostMetrics> raw;
    std::vector<std::string> hosts;
    const char* rest;
  } cases[] = {
      {{Entry(1, 1, 100), Entry(1, 1, 101)},
       {"host 1 has 1+1 MetricsSeries; "},
       "2 minutes packed to 3 bytes)"},
      {{Entry(1, 1, 100), Entry(2, 4, 100)},
       {"host 1 has 1 MetricsSeries; ", "host 2 has 4 MetricsSeries; "},
       "1 minutes packed to 3 bytes)"},
      // An entry without series has no minute (never produced, but must not crash).
      {{HostMetrics{5, {}}}, {"host 5 has 0 MetricsSeries; "}, "0 minutes packed to 3 bytes)"},
      {{}, {}, "0 minutes packed to 3 bytes)"},
  };
  for (const auto& c : cases) {
    PendingUnit u(c.raw);
    ASSERT_TRUE(u.Pack(FixedPacker(3)).ok());
    EXPECT_TRUE(HostsInAnyOrder(u.GetComment(), c.hosts, c.rest)) << u.GetComment();
  }
}

// A second Pack succeeds without calling its packer: the counter stays at 1 and the size at 10,
// not 99.
TEST(PendingUnitTest, PackTwiceKeepsFirstResult) {
  int calls = 0;
  PendingUnit u({Entry(1, 3)});
  ASSERT_TRUE(u.Pack(FixedPacker(10, &calls)).ok());
  const std::string comment = u.GetComment();
  ASSERT_TRUE(u.Pack(FixedPacker(99, &calls)).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(u.GetComment(), comment);
  EXPECT_EQ(u.GetPacked().size(), 10u);
}

TEST(PendingUnitTest, RealCodecRoundTrip) {
  // The largest 64-bit id shows that hosts stay unsigned in both the comment and the codec. Its
  // two entries are not adjacent, yet the comment joins them as "3+2", while GetRaw must return
  // all three entries in their first order.
  const std::vector<HostMetrics> raw = {Entry(18446744073709551615ull, 3), Entry(2, 1),
                                        Entry(18446744073709551615ull, 2, 28333335)};
  PendingUnit u(raw);
  // A raw unit hands out its entries without an unpacker; after Pack one is required.
  EXPECT_EQ(u.GetRaw(), raw);
  ASSERT_TRUE(u.Pack([](const auto& h) {
                 return series::CompressSeries(h, series::kDefaultCompression);
               }).ok());
  // Only the beginning is compared, since the packed size depends on the codec.
  EXPECT_TRUE(HostsInAnyOrder(
      u.GetComment(),
      {"host 18446744073709551615 has 3+2 MetricsSeries; ", "host 2 has 1 MetricsSeries; "},
      "2 minutes packed to ", /*prefix=*/true))
      << u.GetComment();
  EXPECT_EQ(u.GetRaw(series::UncompressSeries), raw);
  EXPECT_TRUE(u.IsPacked());  // GetRaw leaves it packed
  EXPECT_EQ(u.GetRaw(series::UncompressSeries), raw);
}

// Calls that do not fit the unit's state raise a Failure instead of returning a status. The last
// case has an unpacker, but the four 'z' bytes from FixedPacker are no gzip header, so the codec's
// message is appended to the unit's own.
TEST(PendingUnitTest, Misuse) {
  PendingUnit raw({Entry(1, 1)});
  EXPECT_EQ(FailureText([&] { raw.GetPacked(); }), "GetPacked for raw unit");

  PendingUnit packed({Entry(1, 1)});
  ASSERT_TRUE(packed.Pack(FixedPacker(4)).ok());
  EXPECT_EQ(FailureText([&] { packed.Append({Entry(2, 1)}); }), "cannot add to a packed unit");
  EXPECT_EQ(FailureText([&] { packed.GetRaw(); }),
            "GetRaw needs to unpack but no unpacker provided");
  EXPECT_EQ(FailureText([&] { packed.GetRaw(series::UncompressSeries); }),
            "GetRaw unpack failed: gzip: invalid header");
}

// A failed Pack hands back the packer's status unchanged, records it in the comment and keeps the
// entries, so the unit can still grow and be packed again.
TEST(PendingUnitTest, FailingPackerLeavesUnitRaw) {
  const std::vector<HostMetrics> raw = {Entry(42, 2)};
  PendingUnit u(raw);
  absl::Status s = u.Pack([](const auto&) -> absl::StatusOr<std::string> {
    return absl::UnavailableError("disk on fire");
  });
  EXPECT_EQ(s, absl::UnavailableError("disk on fire"));
  // The two spaces are expected: the host piece ends in "; " and the error text begins with a
  // space.
  EXPECT_EQ(u.GetComment(), "(host 42 has 2 MetricsSeries;  PACK ERROR: disk on fire)");
  EXPECT_FALSE(u.IsPacked());
  EXPECT_EQ(u.GetRaw(), raw);
  u.Append({Entry(43, 1)});  // still raw: may grow and be packed later

  // The real packer fails on a value JSON cannot hold, and on a level gzip does not know.
  u.Append({HostMetrics{44, {{"inf", 60, {{0, std::numeric_limits<double>::infinity()}}}}}});
  // Level -1 is accepted by gzip, so the failure comes from the infinite value alone.
  s = u.Pack([](const auto& h) { return series::CompressSeries(h, -1); });
  EXPECT_EQ(s.message(), "json: unsupported value: +Inf");
  EXPECT_TRUE(HostsInAnyOrder(u.GetComment(),
                              {"host 42 has 2 MetricsSeries; ", "host 43 has 1 MetricsSeries; ",
                               "host 44 has 1 MetricsSeries; "},
                              " PACK ERROR: json: unsupported value: +Inf)"))
      << u.GetComment();
  PendingUnit v({Entry(1, 1)});
  s = v.Pack([](const auto& h) { return series::CompressSeries(h, 11); });
  EXPECT_EQ(v.GetComment(),
            "(host 1 has 1 MetricsSeries;  PACK ERROR: gzip: invalid compression level: 11)");
  // A later success replaces the whole comment, so no trace of the earlier error remains.
  ASSERT_TRUE(v.Pack(FixedPacker(5)).ok());
  EXPECT_EQ(v.GetComment(), "(host 1 has 1 MetricsSeries; 1 minutes packed to 5 bytes)");
}

// Expand takes the length from 5 to the capacity of 12 in one step and logs it. Further calls
// change nothing and log nothing, as for a backlog that starts out full, so the count of INFO
// lines stays at 1.
TEST(BacklogTest, ExpandOnce) {
  rz::testing::CapturedLog captured(4, rz::testing::CapturedLog::Form::kWhole);
  aggregatorBacklog& b = CreateBacklog(5, 12);
  EXPECT_EQ(&Backlog(), &b);
  EXPECT_EQ(b.Len(), 5);
  EXPECT_EQ(b.Capacity(), 12);
  b.Expand();
  EXPECT_EQ(b.Len(), 12);
  b.Expand();
  EXPECT_EQ(b.Len(), 12);
  ASSERT_EQ(captured.At(LogLevel::kInfo).size(), 1u);
  EXPECT_THAT(captured.At(LogLevel::kInfo)[0],
              ::testing::EndsWith("] backlog: resizing from 5 to 12\n"));
  EXPECT_THAT(captured.At(LogLevel::kInfo)[0], ::testing::HasSubstr("[INFO] pid["));

  aggregatorBacklog full(12, 12);
  full.Expand();
  EXPECT_EQ(captured.At(LogLevel::kInfo).size(), 1u);
}

// The threshold of 3 applies to a host's sum within one Update call, not across calls. Host 42
// with 2 is dropped and 43 with 3 is kept; host 7 is kept with 1 because it is the own host. Take
// returns the sums and leaves the tally empty.
TEST(SeriesTallyTest, DropsSmallCountsExceptOwnHost) {
  SeriesTally t;
  t.Update({Entry(42, 2), Entry(43, 3), Entry(7, 1)}, /*own_host_id=*/7);
  t.Update({Entry(44, 2)}, 7);
  t.Update({Entry(44, 2)}, 7);  // 2 in each of two calls: dropped each time
  EXPECT_THAT(t.Take(), UnorderedElementsAre(Pair(43, 3), Pair(7, 1)));
  EXPECT_TRUE(t.Take().empty());

  t.Update({Entry(5, 1), Entry(5, 2)}, 7);  // 1 + 2 in one call adds up to 3
  EXPECT_THAT(t.Take(), UnorderedElementsAre(Pair(5, 3)));
}

TEST(SeriesTallyTest, ProcessWideTallyFromSeveralThreads) {
  // Empties the process-wide tally first, so counts from earlier work do not enter the sum.
  ObsPerHost().Take();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int k = 0; k < 100; ++k) updateObsPerHost({Entry(9, 3)}, 1);
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 100 calls times 3 series make 1200; a lost update would show as a smaller
  // number. Each call brings exactly 3, enough to be kept though host 9 is not the own host.
  EXPECT_THAT(ObsPerHost().Take(), UnorderedElementsAre(Pair(9, 1200)));
}

}  // namespace
}  // namespace rz::workunit
