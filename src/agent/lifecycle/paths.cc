/*
 * Works on path text alone, without asking the file system. CleanPath splits at "/" and keeps the
 * surviving elements as a stack; ReplacePathPart joins its pieces and passes the result through
 * CleanPath.
 */
#include "agent/lifecycle/paths.h"

#include <vector>

namespace rz::lifecycle {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real element can be popped. A leading ".." of a relative path is kept, so "../../a"
      // stays as it is, while one above the root is dropped: "/../a" becomes "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string joined = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined += out[i];
  }
  return joined.empty() ? "." : joined;
}

std::string ReplacePathPart(std::string_view path, std::string_view placeholder,
                            std::string_view replacement) {
  if (placeholder.empty()) return std::string(path);
  const size_t at = path.find(placeholder);
  if (at == std::string_view::npos) return std::string(path);
  // Empty elements are left out of the join, as a path join does.
  std::string joined;
  for (std::string_view p :
       {path.substr(0, at), replacement, path.substr(at + placeholder.size())}) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // CleanPath would turn the empty string into ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

}  // namespace rz::lifecycle
