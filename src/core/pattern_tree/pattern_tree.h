// A tree of dotted patterns with single-segment wildcards that maps a dotted name to the
// value stored with the pattern the name fits.
//
// Pattern grammar:  pattern = segment *( "." segment ) ; segment = exact / wildcard
//                   wildcard = "*" *char  (the text after "*" only names the position)
// A wildcard stands for exactly one non-empty segment. Exact segments are compared byte for
// byte. Matching walks the name once from the root: at each node an exact child takes
// precedence over the wildcard child and the choice is final (no backtracking), and the
// name must end exactly at a node that holds a value.
//
// Build the tree once, then share it: Match is const and safe to call from any number of
// threads at the same time; AddPattern is not.
#ifndef RZ_CORE_PATTERN_TREE_PATTERN_TREE_H_
#define RZ_CORE_PATTERN_TREE_PATTERN_TREE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace rz::pattern_tree {

// The error text of every failed match.
inline constexpr char kNoMatchingPattern[] = "no matching pattern";

// Splits off the first segment of `name`: (segment, rest). Without a dot the whole name is
// the segment and the rest is empty. A dot at the very start or end of `name` gives an
// empty segment and an empty rest, which no pattern matches.
std::pair<std::string_view, std::string_view> nextPart(std::string_view name);

// Splits a pattern text at every ".".
std::vector<std::string_view> SplitPattern(std::string_view pattern);

template <typename V>
class PatternNode {
 public:
  PatternNode() = default;
  PatternNode(std::string name, bool wildcard) : name_(std::move(name)), wildcard_(wildcard) {}

  // Inserts `segments` below this node and stores `value` where they end, replacing any
  // value stored there before. REQUIRES: `segments` is not empty.
  void AddPattern(const std::string_view* segments, size_t count, V value) {
    PatternNode* node = this;
    for (size_t i = 0; i < count; ++i) {
      const std::string_view s = segments[i];
      if (!s.empty() && s.front() == '*') {
        // One wildcard child per node; the first spelling names it.
        if (!node->wildcard_child_) {
          node->wildcard_child_ = std::make_unique<PatternNode>(std::string(s.substr(1)), true);
        }
        node = node->wildcard_child_.get();
      } else {
        auto& child = node->children_[absl::string_view(s.data(), s.size())];
        if (!child) child = std::make_unique<PatternNode>(std::string(s), false);
        node = child.get();
      }
    }
    node->pattern_ = std::move(value);
  }

  // The segment text this node was created for (without the "*" of a wildcard).
  const std::string& name() const { return name_; }
  bool wildcard() const { return wildcard_; }
  const std::optional<V>& pattern() const { return pattern_; }

  const PatternNode* Child(std::string_view segment) const {
    auto it = children_.find(absl::string_view(segment.data(), segment.size()));
    return it == children_.end() ? nullptr : it->second.get();
  }
  const PatternNode* wildcard_child() const { return wildcard_child_.get(); }

 private:
  std::string name_;
  std::optional<V> pattern_;
  bool wildcard_ = false;
  absl::flat_hash_map<std::string, std::unique_ptr<PatternNode>> children_;
  std::unique_ptr<PatternNode> wildcard_child_;
};

template <typename V>
class PatternTree {
 public:
  PatternTree() = default;
  PatternTree(PatternTree&&) = default;
  PatternTree& operator=(PatternTree&&) = default;

  // Adds `pattern` (dotted; "*"-prefixed segments are wildcards) with `value`. Patterns with
  // an empty segment ("", "a..b", ".a", "a.") are refused with InvalidArgument.
  absl::Status AddPattern(std::string_view pattern, V value) {
    const std::vector<std::string_view> segments = SplitPattern(pattern);
    for (std::string_view s : segments) {
      if (s.empty()) {
        return absl::InvalidArgumentError("pattern has an empty segment: \"" +
                                          std::string(pattern) + "\"");
      }
    }
    root_.AddPattern(segments.data(), segments.size(), std::move(value));
    return absl::OkStatus();
  }

  // The value stored with the pattern that `name` fits, or nullptr when there is none.
  const V* Find(std::string_view name) const {
    const PatternNode<V>* node = &root_;
    std::string_view rest = name;
    while (!rest.empty()) {
      auto [segment, next] = nextPart(rest);
      if (segment.empty()) return nullptr;
      const PatternNode<V>* child = node->Child(segment);
      if (child == nullptr) child = node->wildcard_child();
      if (child == nullptr) return nullptr;
      node = child;
      rest = next;
    }
    return node->pattern() ? &*node->pattern() : nullptr;
  }

  // The value stored with the pattern that `name` fits; NotFound "no matching pattern"
  // otherwise.
  absl::StatusOr<V> Match(std::string_view name) const {
    const V* v = Find(name);
    if (v == nullptr) return absl::NotFoundError(kNoMatchingPattern);
    return *v;
  }

  const PatternNode<V>& root() const { return root_; }

 private:
  PatternNode<V> root_;
};

}  // namespace rz::pattern_tree

#endif  // RZ_CORE_PATTERN_TREE_PATTERN_TREE_H_
