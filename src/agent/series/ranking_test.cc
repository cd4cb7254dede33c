#include "agent/series/ranking.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::series {
namespace {

using telemetry::ObservationKey;
using telemetry::ObservationMatrix;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Adds one point per value to the key (host, name), at consecutive seconds.
void Add(ObservationMatrix& m, uint64_t host, const std::string& name, std::vector<double> values) {
  uint32_t t = 1700000000;
  for (double v : values) m.AddObservation({host, name, v, 'g', ts::Ts(t++), 0});
}

// "host/name" of every key, sorted.
std::vector<std::string> Names(const std::vector<ObservationKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(absl::StrCat(k.host, "/", k.name));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RankingTest, CategoriesIdsAndDimensions) {
  const struct {
    const char* name;
    const char* group;  // "" for unmatched
    const char* id;
    const char* dimension;
  } cases[] = {
      {"host.queries.x.42.tput", "queries", "42", "tput"},
      {"host.queries.x.42.a.b", "queries", "42", "a.b"},
      {"host.queries.tagged.t.42.tput", "tags", "t.42", "tput"},
      {"host.queries.tagged.t.42.a.b", "tags", "t.42", "a.b"},
      {"mysql.processlist.callers.app.count", "processlist_callers", "app", "count"},
      {"host.queries.tagged.a.b", "", "", ""},
      {"host.cpu.user", "", "", ""},
  };
  ObservationMatrix m;
  for (const auto& c : cases) Add(m, 1, c.name, {1});
  Categories cats = Categorize(m, QueryMetricTree());
  for (const auto& c : cases) {
    if (*c.group == '\0') {
      EXPECT_THAT(cats.unmatched, ::testing::Contains(ObservationKey{1, c.name})) << c.name;
      continue;
    }
    keyAndPattern want{ObservationKey{1, c.name}, c.id, c.dimension};
    EXPECT_THAT(cats.groups[c.group], ::testing::Contains(want)) << c.name;
  }
  EXPECT_EQ(cats.unmatched.size(), 2u);
  EXPECT_EQ(cats.groups.size(), 3u);
}

TEST(RankingTest, InsertRanked) {
  const struct {
    size_t max;
    std::vector<std::pair<const char*, double>> inserts;
    std::vector<std::string> want;  // ids, best first
  } cases[] = {
      {1, {{"a", 1}, {"b", 2}, {"c", 0}}, {"b"}},
      {1, {{"a", 2}, {"b", 2}, {"0", 2}}, {"b"}},        // equal sums: greater id
      {1, {{"10", 5}, {"9", 5}}, {"9"}},                 // ids compare as text
      {2, {{"a", 5}, {"b", 3}, {"c", 3}}, {"a", "c"}},   // tie at a full list: greater id displaces
      {2, {{"a", 5}, {"b", 3}, {"a0", 3}}, {"a", "b"}},  // smaller id is dropped
      {2, {{"a", 5}, {"b", 3}, {"b", 3}}, {"a", "b"}},   // equal id is dropped
      {3, {{"x", 1}, {"x", 4}, {"y", 2}, {"z", 0}}, {"x", "y", "x"}},  // one id, several entries
      {3, {{"a", 0}, {"b", -1}}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<rankEntry> list;
    for (const auto& [id, v] : c.inserts) InsertRanked(list, id, v, c.max);
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e.id);
    EXPECT_EQ(ids, c.want);
  }
}

TEST(RankingTest, FilterTopKeepsAllKeysOfTopIds) {
  ObservationMatrix m;
  Add(m, 1, "host.queries.x.1.tput", {4, 6});  // 10
  Add(m, 1, "host.queries.x.2.tput", {20});
  Add(m, 1, "host.queries.x.3.tput", {5, 15});  // 20, ties with id 2 and wins
  Add(m, 1, "host.queries.x.1.lat", {9});       // id 1 tops "lat"
  Add(m, 1, "host.queries.x.2.lat", {1});
  Add(m, 1, "host.queries.x.1.rows.read", {0});   // goes with id 1
  Add(m, 1, "host.queries.x.2.rows.read", {99});  // tops rows.read: id 2 stays after all
  Add(m, 1, "host.queries.x.4.rows.sent", {1});   // tops rows.sent alone
  Add(m, 1, "host.queries.x.5.tput", {1});        // top nowhere: dropped
  Add(m, 1, "host.queries.x.5.rows.sent", {0});
  Add(m, 1, "host.cpu.user", {0});
  Add(m, 1, "host.queries.tagged.a.b", {0});
  Add(m, 1, "mysql.processlist.callers.10.count", {7});
  Add(m, 1, "mysql.processlist.callers.9.count", {7});  // text order: 9 above 10

  EXPECT_THAT(Names(FilterTop(m, QueryMetricTree(), 1)),
              ElementsAre("1/host.cpu.user", "1/host.queries.tagged.a.b", "1/host.queries.x.1.lat",
                          "1/host.queries.x.1.rows.read", "1/host.queries.x.1.tput",
                          "1/host.queries.x.2.lat", "1/host.queries.x.2.rows.read",
                          "1/host.queries.x.2.tput", "1/host.queries.x.3.tput",
                          "1/host.queries.x.4.rows.sent", "1/mysql.processlist.callers.9.count"));
  // A generous limit keeps everything.
  EXPECT_EQ(FilterTop(m, QueryMetricTree(), 100).size(), m.size());
}

TEST(RankingTest, SameIdAcrossHostsAndCategoriesOfOneGroup) {
  ObservationMatrix m;
  Add(m, 1, "host.queries.x.42.tput", {5});
  Add(m, 2, "host.queries.y.42.tput", {5});  // same id on another host and third segment
  Add(m, 1, "host.queries.x.7.tput", {6});
  Add(m, 1, "host.queries.x.42.a.b", {0});
  Add(m, 1, "host.queries.tagged.t.42.tput", {1});  // other group: ranked on its own
  Add(m, 1, "host.queries.tagged.t.43.tput", {2});
  // max 2 in "tput": 7 (6), then 42 (5, twice): the second 42 entry falls off, 42 stays.
  EXPECT_THAT(
      Names(FilterTop(m, QueryMetricTree(), 2)),
      UnorderedElementsAre("1/host.queries.x.42.tput", "2/host.queries.y.42.tput",
                           "1/host.queries.x.7.tput", "1/host.queries.x.42.a.b",
                           "1/host.queries.tagged.t.42.tput", "1/host.queries.tagged.t.43.tput"));
  EXPECT_THAT(Names(FilterTop(m, QueryMetricTree(), 1)),
              UnorderedElementsAre("1/host.queries.x.7.tput", "1/host.queries.tagged.t.43.tput",
                                   // 42 tops the affected-rows dimension a.b alone
                                   "1/host.queries.x.42.tput", "2/host.queries.y.42.tput",
                                   "1/host.queries.x.42.a.b"));
}

TEST(RankingTest, SnapshotsAreRankedIndependently) {
  ObservationMatrix first;
  Add(first, 1, "host.queries.x.1.tput", {10});
  Add(first, 1, "host.queries.x.2.tput", {1});
  ObservationMatrix second;
  Add(second, 1, "host.queries.x.1.tput", {1});
  Add(second, 1, "host.queries.x.2.tput", {10});
  EXPECT_THAT(Names(FilterTop(first, QueryMetricTree(), 1)),
              ElementsAre("1/host.queries.x.1.tput"));
  EXPECT_THAT(Names(FilterTop(second, QueryMetricTree(), 1)),
              ElementsAre("1/host.queries.x.2.tput"));
}

}  // namespace
}  // namespace rz::series
