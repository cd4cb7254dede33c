// Hiding the password of a URL written in a text, for everything the agent shows: log
// lines, error texts, the option reports and the configuration report.
//
//   RedactUrlPassword("socks5://agent:s3cret@proxy:1080")  ==  "socks5://agent:xxxxx@proxy:1080"
//
// Only the password goes: the scheme, user, host and path stay readable, so that an
// operator can still tell which proxy or endpoint is meant.
#ifndef RZ_CORE_REDACT_H_
#define RZ_CORE_REDACT_H_

#include <string>
#include <string_view>

namespace rz {

// What a redacted password reads.
inline constexpr std::string_view kRedactedPassword = "xxxxx";

// Replaces the password of every "scheme://user:password@host" in `text` by "xxxxx". The
// user information ends at the last "@" before the end of the authority (the first "/",
// "?", "#" or white space after "://"). A word (between white space or double quotes)
// without "://" that reads "user:password@host" is masked the same way: a URL written
// without its scheme. Text without a password is returned unchanged.
std::string RedactUrlPassword(std::string_view text);

}  // namespace rz

#endif  // RZ_CORE_REDACT_H_
