#include "core/redact.h"

namespace rz {

std::string RedactUrlPassword(std::string_view text) {
  std::string out;
  size_t done = 0;  // text before `done` is in `out`
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    const size_t start = sep + 3;
    size_t end = text.find_first_of("/?# \t\r\n\"", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    const size_t pass_begin = start + colon + 1, pass_end = start + at;
    if (pass_begin < done) continue;
    out.append(text.substr(done, pass_begin - done));
    out.append(kRedactedPassword);
    done = pass_end;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace rz
