/*
 * Cuts dotted text into segments; the non-empty views returned point into the caller's text, which
 * must outlive them.
 */
#include "core/pattern_tree/pattern_tree.h"

namespace rz::pattern_tree {

std::pair<std::string_view, std::string_view> nextPart(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {name, {}};
  if (dot == 0 || dot == name.size() - 1) return {{}, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::vector<std::string_view> SplitPattern(std::string_view pattern) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t dot = pattern.find('.', start);
    if (dot == std::string_view::npos) {
      // Runs even when no text is left, so "" gives one empty segment and "a." gives "a" and "".
      out.push_back(pattern.substr(start));
      return out;
    }
    out.push_back(pattern.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace rz::pattern_tree
