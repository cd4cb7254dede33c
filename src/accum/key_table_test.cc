#include "accum/key_table.h"

#include <map>
#include <random>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace rz::accum {
namespace {

// The table against a std::map through inserts and erases that make probe runs wrap and
// shift: every key stays findable with its own value, nothing erased is found, and the
// iteration visits each live key once.
TEST(KeyTableTest, AgreesWithAMapThroughInsertsAndErases) {
  KeyTable<int> table;
  std::map<std::pair<uint64_t, std::string>, int> model;
  std::mt19937 rng(7);
  auto name_of = [](int i) {
    // Short names inline, long ones on the heap, one exactly at the inline limit.
    if (i % 3 == 0) return absl::StrCat("m", i);
    if (i % 3 == 1) return absl::StrCat(std::string(InlineName::kInline - 1, 'x'), i % 10);
    return absl::StrCat("a.rather.long.metric.name.that.does.not.fit.inline.", i);
  };
  for (int round = 0; round < 20; ++round) {
    for (int j = 0; j < 300; ++j) {
      const int i = static_cast<int>(rng() % 2000);
      const uint64_t host = 1 + i % 7;
      const std::string name = name_of(i);
      auto [node, added] = table.FindOrInsert(host, name, KeyHash(host, name));
      EXPECT_EQ(added, !model.count({host, name})) << name;
      node->second = i;
      model[{host, name}] = i;
    }
    for (size_t j = 0; j < table.size();) {
      if (rng() % 3 == 0) {
        const auto& k = table.at(j).first;
        ASSERT_EQ(model.erase({k.host, std::string(k.name.view())}), 1u);
        table.EraseAt(j);
      } else {
        ++j;
      }
    }
    ASSERT_EQ(table.size(), model.size());
    size_t visited = 0;
    for (const auto& [k, v] : table) {
      auto it = model.find({k.host, std::string(k.name.view())});
      ASSERT_NE(it, model.end());
      EXPECT_EQ(v, it->second);
      ++visited;
    }
    EXPECT_EQ(visited, model.size());
    for (int i = 0; i < 2000; ++i) {
      const uint64_t host = 1 + i % 7;
      const std::string name = name_of(i);
      const auto* node = table.Find(telemetry::ObservationKeyRef(host, name));
      auto it = model.find({host, name});
      if (it == model.end()) {
        EXPECT_EQ(node, nullptr) << name;
      } else {
        ASSERT_NE(node, nullptr) << name;
        EXPECT_EQ(node->second, it->second);
        EXPECT_EQ(node->first.name.view(), name);
        EXPECT_EQ(node->first.host, host);
      }
    }
  }
}

// Nodes stay where they are while the index grows, so pointers taken before inserts remain
// valid; the same name under another host is another key.
TEST(KeyTableTest, NodesDoNotMoveWhenTheIndexGrows) {
  KeyTable<int> table;
  auto* first = table.FindOrInsert(1, "a.b", KeyHash(1, "a.b")).first;
  first->second = 42;
  for (int i = 0; i < 5000; ++i) table[telemetry::ObservationKeyRef(2, absl::StrCat("k", i))] = i;
  EXPECT_EQ(table.Find(telemetry::ObservationKeyRef(1, "a.b")), first);
  EXPECT_EQ(first->second, 42);
  EXPECT_EQ(table.Find(telemetry::ObservationKeyRef(2, "a.b")), nullptr);
  EXPECT_EQ(table.Probe(KeyHash(1, "a.b")), first);
}

}  // namespace
}  // namespace rz::accum
