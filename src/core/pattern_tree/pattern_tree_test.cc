/*
 * Builds small trees through AddPattern and checks what Match returns, and tests nextPart on its
 * own. A tree of query patterns covers the choice between exact and wildcard children; the later
 * tests use trees of their own for replaced values, merged wildcards and refused patterns.
 */
#include "core/pattern_tree/pattern_tree.h"

#include <string>

#include "gtest/gtest.h"

namespace rz::pattern_tree {
namespace {

// Below host.queries the exact child tagged sits beside a wildcard child. A name such as
// host.queries.x.42.a.b takes the wildcard for x, 42, a and b and ends at qar, one node below
// queries.
PatternTree<std::string> QueryTree() {
  PatternTree<std::string> t;
  EXPECT_TRUE(t.AddPattern("host.queries.*.*ID.*Dimension", "queries").ok());
  EXPECT_TRUE(t.AddPattern("host.queries.*.*ID.*Dimension.*Dimension", "qar").ok());
  EXPECT_TRUE(t.AddPattern("host.queries.tagged.*ID.*ID.*Dimension", "tags").ok());
  EXPECT_TRUE(t.AddPattern("host.queries.tagged.*ID.*ID.*Dimension.*Dimension", "tar").ok());
  EXPECT_TRUE(t.AddPattern("mysql.processlist.callers.*ID.*Dimension", "callers").ok());
  return t;
}

TEST(PatternTreeTest, QueryPatterns) {
  const PatternTree<std::string> tree = QueryTree();
  const struct {
    const char* name;
    const char* want;  // nullptr: no matching pattern
  } cases[] = {
      {"host.queries.x.42.tput", "queries"},
      {"host.queries.x.42.a.b", "qar"},
      {"host.queries.tagged.t.42.tput", "tags"},
      {"host.queries.tagged.t.42.a.b", "tar"},
      {"mysql.processlist.callers.app1.count", "callers"},
      // The exact "tagged" branch is taken and ends at a node without a value; the wildcard
      // branch at that level is not tried.
      {"host.queries.tagged.a.b", nullptr},
      {"host.queries.x.42.a.b.c", nullptr},  // one segment more than any pattern
      {"host.queries.x.42", nullptr},        // stops at an inner node
      {"host.cpu.user", nullptr},
      {"", nullptr},
      {"host", nullptr},
      {"host.queries.x..tput", nullptr},  // empty segment where a wildcard sits
      {".host.queries.x.42.tput", nullptr},
      {"host.queries.x.42.tput.", nullptr},
      {"Host.queries.x.42.tput", nullptr},  // case matters
      {"mysql.processlist.callers.app1", nullptr},
  };
  for (const auto& c : cases) {
    absl::StatusOr<std::string> got = tree.Match(c.name);
    if (c.want == nullptr) {
      // The streamed *got is evaluated only when the check fails, and then got holds a value.
      EXPECT_FALSE(got.ok()) << c.name << " matched " << *got;
      if (!got.ok()) {
        EXPECT_EQ(got.status().message(), "no matching pattern") << c.name;
      }
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(PatternTreeTest, SecondValueReplacesFirst) {
  PatternTree<int> t;
  ASSERT_TRUE(t.AddPattern("a.*x", 1).ok());
  // *x and *y differ only in the wildcard's label, so both patterns end at the same node.
  ASSERT_TRUE(t.AddPattern("a.*y", 2).ok());
  EXPECT_EQ(*t.Match("a.q"), 2);
}

TEST(PatternTreeTest, OneWildcardChildNamedByFirstPattern) {
  PatternTree<int> t;
  ASSERT_TRUE(t.AddPattern("a.*x", 1).ok());
  ASSERT_TRUE(t.AddPattern("a.*y.b", 2).ok());
  const PatternNode<int>* a = t.root().Child("a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->wildcard_child(), nullptr);
  EXPECT_EQ(a->wildcard_child()->name(), "x");
  EXPECT_TRUE(a->wildcard_child()->wildcard());
  EXPECT_EQ(*t.Match("a.q"), 1);
  // The wildcard node holds 1 itself and has a child b that holds 2, so a pattern may end where a
  // longer one goes on.
  EXPECT_EQ(*t.Match("a.q.b"), 2);
  EXPECT_FALSE(t.root().pattern().has_value());
}

TEST(PatternTreeTest, RefusesEmptySegments) {
  PatternTree<int> t;
  for (const char* p : {"", "a..b", ".a", "a."}) {
    EXPECT_EQ(t.AddPattern(p, 1).code(), absl::StatusCode::kInvalidArgument) << p;
  }
  // Segments are checked before the first insertion, so the refused patterns leave no nodes
  // behind.
  EXPECT_FALSE(t.Match("a").ok());
}

// The empty segment for "a." matters: returning "a" with an empty rest would let the name "a."
// match the pattern "a".
TEST(PatternTreeTest, NextPart) {
  const struct {
    const char* in;
    const char* seg;
    const char* rest;
  } cases[] = {
      {"a", "a", ""}, {"a.b.c", "a", "b.c"}, {".a", "", ""}, {"a.", "", ""}, {"ab.c", "ab", "c"},
  };
  for (const auto& c : cases) {
    auto [seg, rest] = nextPart(c.in);
    EXPECT_EQ(seg, c.seg) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

}  // namespace
}  // namespace rz::pattern_tree
