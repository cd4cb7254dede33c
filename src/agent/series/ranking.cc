/*
 * Splits the keys of a matrix into query metrics and others, then cuts the query metrics down to
 * those of the highest-ranked ids. The category table drives both halves: its patterns fill the
 * matching tree, and the segment positions of the same row cut a matched name into id and
 * dimension. FilterTop categorizes first, then fills one bounded list per group and dimension, and
 * last gathers the keys of the ids still listed.
 */
#include "agent/series/ranking.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "core/panic.h"

namespace rz::series {
namespace {

struct CategoryRow {
  std::string_view category;
  std::string_view pattern;
  std::string_view group;
  // Where the id and the dimension start (1-based segment) and how many segments each has.
  int id_first, id_count, dim_first, dim_count;
};

// Pattern and positions in a row must agree, because the tree matches by the one and Segments cuts
// by the other. A new row needs both, and rows that share a group compete in the same lists.
constexpr CategoryRow kCategories[] = {
    {"queries", "host.queries.*.*ID.*Dimension", "queries", 4, 1, 5, 1},
    {"queries_affected_rows", "host.queries.*.*ID.*Dimension.*Dimension", "queries", 4, 1, 5, 2},
    {"tags", "host.queries.tagged.*ID.*ID.*Dimension", "tags", 4, 2, 6, 1},
    {"tags_affected_rows", "host.queries.tagged.*ID.*ID.*Dimension.*Dimension", "tags", 4, 2, 6, 2},
    {"processlist_callers", "mysql.processlist.callers.*ID.*Dimension", "processlist_callers", 4, 1,
     5, 1},
};

const CategoryRow* FindCategory(std::string_view category) {
  for (const CategoryRow& row : kCategories) {
    if (row.category == category) return &row;
  }
  return nullptr;
}

// Segments first..first+count-1 (1-based) of the dotted `name` with their dots, or nullopt
// when the name is too short.
std::optional<std::string_view> Segments(std::string_view name, int first, int count) {
  // For "host.queries.tagged.t.42.tput" with first 4 and count 2, three dots are skipped to offset
  // 20, and the end then moves past "t" and "42", which gives "t.42".
  size_t start = 0;
  for (int i = 1; i < first; ++i) {
    const size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
  size_t end = start;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      if (end >= name.size() || name[end] != '.') return std::nullopt;
      ++end;
    }
    const size_t dot = name.find('.', end);
    end = dot == std::string_view::npos ? name.size() : dot;
  }
  if (end == start) return std::nullopt;
  return name.substr(start, end - start);
}

}  // namespace

QueryTree createTree() {
  QueryTree tree;
  for (const CategoryRow& row : kCategories) {
    absl::Status s = tree.AddPattern(row.pattern, std::string(row.category));
    if (!s.ok()) Panic(std::string(s.message()));
  }
  return tree;
}

const QueryTree& QueryMetricTree() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const QueryTree* tree = new QueryTree(createTree());
  return *tree;
}

std::string_view CategoryGroup(std::string_view category) {
  const CategoryRow* row = FindCategory(category);
  return row == nullptr ? std::string_view() : row->group;
}

keyAndPattern NewKeyAndPattern(uint64_t host, std::string_view name, std::string_view category) {
  const CategoryRow* row = FindCategory(category);
  if (row == nullptr) Panic(absl::StrCat("unknown query-metric category ", std::string(category)));
  auto id = Segments(name, row->id_first, row->id_count);
  auto dim = Segments(name, row->dim_first, row->dim_count);
  if (!id || !dim) {
    Panic(absl::StrCat("metric ", std::string(name), " does not fit category ",
                       std::string(category)));
  }
  return keyAndPattern{telemetry::ObservationKey{host, std::string(name)}, std::string(*id),
                       std::string(*dim)};
}

Categories Categorize(const telemetry::ObservationMatrix& matrix, const QueryTree& tree) {
  Categories out;
  for (telemetry::ObservationKey& key : matrix.GetObservationKeys()) {
    const std::string* category = tree.Find(key.name);
    if (category == nullptr) {
      out.unmatched.push_back(std::move(key));
      continue;
    }
    // The map key is the group, not the category, so both query categories land in one list of
    // entries.
    out.groups[std::string(CategoryGroup(*category))].push_back(
        NewKeyAndPattern(key.host, key.name, *category));
  }
  return out;
}

void InsertRanked(std::vector<rankEntry>& list, std::string_view id, double value, size_t max) {
  // The first position whose entry the new one ranks above: a greater value, or an equal
  // value with a greater id. Entries ranked at or above the new one form a prefix.
  const auto ranks_above = [&](const rankEntry& e) {
    return value > e.value || (value == e.value && std::string_view(e.id) < id);
  };
  const size_t i = std::partition_point(list.begin(), list.end(),
                                        [&](const rankEntry& e) { return !ranks_above(e); }) -
                   list.begin();
  // Equal entries count as ranked at or above the new one, so a repeat goes behind them and drops
  // out of a full list.
  if (i >= max) return;
  // Popping first keeps the list within max, and i is still a valid position because it is below
  // max. With max 2, adding c=3 to a=5, b=3 gives i=1: b goes and c takes its place.
  if (list.size() >= max) list.pop_back();
  list.insert(list.begin() + static_cast<ptrdiff_t>(i), rankEntry{std::string(id), value});
}

std::vector<telemetry::ObservationKey> FilterTop(const telemetry::ObservationMatrix& matrix,
                                                 const QueryTree& tree, int max) {
  // Checked before the cast below, which would turn a negative limit into a huge one.
  if (max <= 0) Panic("FilterTop needs a positive limit");
  Categories cats = Categorize(matrix, tree);
  std::vector<telemetry::ObservationKey> result = std::move(cats.unmatched);
  const size_t limit = static_cast<size_t>(max);

  for (auto& [group, entries] : cats.groups) {
    absl::flat_hash_map<std::string, std::vector<telemetry::ObservationKey*>> keys_by_id;
    absl::flat_hash_map<std::string, std::vector<rankEntry>> ranked;
    for (keyAndPattern& kp : entries) {
      // These pointers reach into entries, which must not grow or shrink until the keys are moved
      // out.
      keys_by_id[kp.id].push_back(&kp.key);
      const std::vector<telemetry::DataPoint>* points = matrix.FindPoints(kp.key);
      const double sum = points != nullptr ? telemetry::SumValues(*points) : 0;
      // Each key makes its own entry and sums are not added up per id, so an id seen on two hosts
      // can fill two places of one list.
      InsertRanked(ranked[kp.dimension], kp.id, sum, limit);
    }
    absl::flat_hash_set<const std::string*> kept;  // ids whose keys are in the result
    for (const auto& [dimension, list] : ranked) {
      for (const rankEntry& e : list) {
        auto it = keys_by_id.find(e.id);
        // An id can be listed several times or under several dimensions. Its keys are moved out on
        // the first visit, so a second one would push emptied keys.
        if (!kept.insert(&it->first).second) continue;
        for (telemetry::ObservationKey* key : it->second) result.push_back(std::move(*key));
      }
    }
  }
  return result;
}

}  // namespace rz::series
