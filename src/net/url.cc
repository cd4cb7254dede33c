#include "net/url.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "core/redact.h"

namespace rz::net {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

absl::StatusOr<std::string> Unescape(absl::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 1 < s.size() ? HexVal(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexVal(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("invalid URL escape \"", s.substr(i, 3), "\""));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool Unreserved(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

std::string EscapeUserinfo(absl::string_view s) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c) || c == '!' || c == '$' || c == '\'' || c == '(' || c == ')' || c == '*' ||
        c == '+' || c == ',' || c == ';' || c == '=') {
      out.push_back(c);
    } else {
      absl::StrAppend(&out, "%",
                      absl::AsciiStrToUpper(
                          absl::StrCat(absl::Hex(static_cast<unsigned char>(c), absl::kZeroPad2))));
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(absl::string_view s) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      absl::StrAppend(&out, "%",
                      absl::AsciiStrToUpper(
                          absl::StrCat(absl::Hex(static_cast<unsigned char>(c), absl::kZeroPad2))));
    }
  }
  return out;
}

absl::StatusOr<Url> ParseUrl(absl::string_view text) {
  auto fail = [&](absl::string_view why) {
    // The text may hold a password; errors end up in log lines.
    return absl::InvalidArgumentError(absl::StrCat(
        "parse \"", RedactUrlPassword(std::string_view(text.data(), text.size())), "\": ", why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  Url u;
  absl::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != absl::string_view::npos) rest = rest.substr(0, hash);
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (absl::ascii_isalpha(static_cast<unsigned char>(c))) continue;
    if (absl::ascii_isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = absl::AsciiStrToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != absl::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    absl::string_view auth = rest.substr(0, slash);
    rest = slash == absl::string_view::npos ? absl::string_view() : rest.substr(slash);
    if (size_t at = auth.rfind('@'); at != absl::string_view::npos) {
      absl::string_view ui = auth.substr(0, at);
      auth = auth.substr(at + 1);
      u.has_user = true;
      absl::string_view user = ui, pass;
      if (size_t c = ui.find(':'); c != absl::string_view::npos) {
        user = ui.substr(0, c);
        pass = ui.substr(c + 1);
        u.has_password = true;
      }
      auto du = Unescape(user);
      if (!du.ok()) return fail(du.status().message());
      auto dp = Unescape(pass);
      if (!dp.ok()) return fail(dp.status().message());
      u.user = *du;
      u.password = *dp;
    }
    // Host: a bracketed IPv6 literal, or text up to an optional ":port".
    if (!auth.empty() && auth[0] == '[') {
      size_t end = auth.find(']');
      if (end == absl::string_view::npos) return fail("missing ']' in host");
      absl::string_view after = auth.substr(end + 1);
      if (!after.empty() && after[0] != ':') return fail("invalid port after host");
    } else if (size_t c = auth.find(':'); c != absl::string_view::npos) {
      if (auth.find(':', c + 1) != absl::string_view::npos) {
        return fail(absl::StrCat("invalid port \"", auth.substr(c), "\" after host"));
      }
    }
    if (size_t c = auth.rfind(':');
        c != absl::string_view::npos && (auth[0] != '[' || c > auth.find(']'))) {
      for (char d : auth.substr(c + 1)) {
        if (!absl::ascii_isdigit(static_cast<unsigned char>(d))) {
          return fail(absl::StrCat("invalid port \"", auth.substr(c), "\" after host"));
        }
      }
    }
    u.host = std::string(auth);
  }
  auto path = Unescape(rest);
  if (!path.ok()) return fail(path.status().message());
  u.path = *path;
  return u;
}

std::string Url::Hostname() const {
  absl::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(h.substr(1, end == absl::string_view::npos ? h.npos : end - 1));
  }
  size_t c = h.rfind(':');
  return std::string(c == absl::string_view::npos ? h : h.substr(0, c));
}

std::string Url::Port() const {
  absl::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == absl::string_view::npos) return "";
  }
  size_t c = h.find(':', start);
  return c == absl::string_view::npos ? "" : std::string(h.substr(c + 1));
}

std::string Url::String() const {
  std::string s = absl::StrCat(scheme, scheme.empty() ? "" : ":");
  if (!host.empty() || has_user) {
    absl::StrAppend(&s, "//");
    if (has_user) {
      absl::StrAppend(&s, EscapeUserinfo(user));
      if (has_password) absl::StrAppend(&s, ":", EscapeUserinfo(password));
      absl::StrAppend(&s, "@");
    }
    absl::StrAppend(&s, host);
  }
  absl::StrAppend(&s, path);
  if (!raw_query.empty()) absl::StrAppend(&s, "?", raw_query);
  return s;
}

std::string Url::Redacted() const {
  Url c = *this;
  if (c.has_password) c.password = "xxxxx";
  return c.String();
}

}  // namespace rz::net
