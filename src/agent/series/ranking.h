// Ranking of query metrics: keeps, for each group of query metrics and each dimension, the
// metrics of the top ids by summed value, and passes every other metric through.
//
// Query-metric names and where their id and dimension sit (segments counted from 1):
//   category                pattern                                              id     dimension
//   queries                 host.queries.*.*ID.*Dimension                        s4     s5
//   queries_affected_rows   host.queries.*.*ID.*Dimension.*Dimension             s4     s5.s6
//   tags                    host.queries.tagged.*ID.*ID.*Dimension               s4.s5  s6
//   tags_affected_rows      host.queries.tagged.*ID.*ID.*Dimension.*Dimension    s4.s5  s6.s7
//   processlist_callers     mysql.processlist.callers.*ID.*Dimension             s4     s5
// The two categories of queries rank together in the group "queries", those of tags in the
// group "tags"; "processlist_callers" is its own group.
#ifndef RZ_AGENT_SERIES_RANKING_H_
#define RZ_AGENT_SERIES_RANKING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/pattern_tree/pattern_tree.h"
#include "core/telemetry/telemetry.h"

namespace rz::series {

// The query-metric pattern tree; its values are category names.
using QueryTree = pattern_tree::PatternTree<std::string>;

// A query-metric key with the id and the dimension cut out of its name.
struct keyAndPattern {
  telemetry::ObservationKey key;
  std::string id;
  std::string dimension;

  const std::string& ID() const { return id; }
  const std::string& Dimension() const { return dimension; }

  friend bool operator==(const keyAndPattern&, const keyAndPattern&) = default;
};

// One entry of a ranked list: an id and the summed value of one of its keys.
struct rankEntry {
  std::string id;
  double value = 0;
};

// A new tree holding the five query-metric patterns, each with its category name.
QueryTree createTree();

// The tree shared by every ranking of the process, built on first use; read-only.
const QueryTree& QueryMetricTree();

// The group in which `category` is ranked; "" for an unknown category.
std::string_view CategoryGroup(std::string_view category);

// Cuts the id and dimension of `category` out of `name`. REQUIRES: `name` matched the
// category's pattern (a Failure is raised otherwise).
keyAndPattern NewKeyAndPattern(uint64_t host, std::string_view name, std::string_view category);

// The query-metric keys of `matrix` by group, and the keys that fit no pattern.
struct Categories {
  absl::flat_hash_map<std::string, std::vector<keyAndPattern>> groups;
  std::vector<telemetry::ObservationKey> unmatched;
};
Categories Categorize(const telemetry::ObservationMatrix& matrix, const QueryTree& tree);

// The keys of `matrix` to send: every key that fits no query pattern, and every key of
// every id that reaches the top `max` of any dimension of its group, ranked by the sum of
// the key's values (ties: the greater id, compared byte-wise, ranks higher). The order of
// the result carries no meaning. REQUIRES: max > 0.
std::vector<telemetry::ObservationKey> FilterTop(const telemetry::ObservationMatrix& matrix,
                                                 const QueryTree& tree, int max);

// Inserts (id, value) into `list`, which is sorted highest first and holds at most `max`
// entries; an entry that would land at position `max` or later is dropped.
void InsertRanked(std::vector<rankEntry>& list, std::string_view id, double value, size_t max);

}  // namespace rz::series

#endif  // RZ_AGENT_SERIES_RANKING_H_
