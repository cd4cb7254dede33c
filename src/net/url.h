// A small URL parser for proxy URIs and request URLs.
//
//   url       = scheme ":" [ "//" authority ] path [ "?" query ] [ "#" fragment ]
//   authority = [ userinfo "@" ] host [ ":" port ]
//   userinfo  = user [ ":" password ]      (percent-escapes decoded)
//   scheme    = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )   (kept in lower case)
//
// A text without a scheme is accepted as a bare path. Errors read
// `parse "TEXT": REASON`, with a password in TEXT shown as "xxxxx".
#ifndef RZ_NET_URL_H_
#define RZ_NET_URL_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace rz::net {

struct Url {
  std::string scheme;  // lower case
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
  std::string host;  // host[:port] as written, brackets kept for IPv6
  std::string path;
  std::string raw_query;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
  // scheme://[user[:password]@]host path[?query], with the user information escaped.
  std::string String() const;
  // The URL without user information: for log lines and error texts.
  std::string Redacted() const;
};

absl::StatusOr<Url> ParseUrl(absl::string_view text);

// Percent-escapes `s` for a query component: space as "+", unreserved bytes kept.
std::string QueryEscape(absl::string_view s);

}  // namespace rz::net

#endif  // RZ_NET_URL_H_
