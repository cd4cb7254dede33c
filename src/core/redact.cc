#include "core/redact.h"

namespace rz {
namespace {

constexpr std::string_view kAuthorityEnd = "/?# \t\r\n\"";
constexpr std::string_view kTokenEnd = " \t\r\n\"";

// "scheme://user:password@host...": every password after a "://".
std::string RedactAuthorities(std::string_view text) {
  std::string out;
  size_t done = 0;  // text before `done` is in `out`
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    const size_t start = sep + 3;
    size_t end = text.find_first_of(kAuthorityEnd, start);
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

// "user:password@host..." written without a scheme (a URL that lost its "https://"): the
// password of every such word that holds no "://".
std::string RedactBareUserinfo(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t begin = text.find_first_not_of(kTokenEnd, pos);
    if (begin == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, begin - pos);
    size_t end = text.find_first_of(kTokenEnd, begin);
    if (end == std::string::npos) end = text.size();
    std::string_view word(text.data() + begin, end - begin);
    pos = end;
    const size_t colon = word.find(':');
    const size_t stop = word.find_first_of("/?#");
    const size_t at = word.substr(0, stop).rfind('@');
    if (word.find("://") != std::string_view::npos || colon == std::string_view::npos ||
        colon == 0 || at == std::string_view::npos || at < colon ||
        word.substr(0, colon).find('@') != std::string_view::npos) {
      out.append(word);
      continue;
    }
    out.append(word.substr(0, colon + 1));
    out.append(kRedactedPassword);
    out.append(word.substr(at));
  }
  return out;
}

}  // namespace

std::string RedactUrlPassword(std::string_view text) {
  return RedactBareUserinfo(RedactAuthorities(text));
}

}  // namespace rz
