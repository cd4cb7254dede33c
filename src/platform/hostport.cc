/*
 * Parses and builds address text by position, without resolving names or opening sockets.
 * SplitHostPort cuts at the last colon and rejects input where that cut is ambiguous; JoinHostPort
 * puts back the brackets that a host with colons needs. The other two functions classify text, and
 * answer nullopt or false rather than an error.
 */
#include "platform/hostport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "absl/status/status.h"

namespace rz::platform {

absl::StatusOr<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    std::string msg = "address ";
    msg.append(hp).append(": ").append(why);
    return absl::InvalidArgumentError(msg);
  };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // This must come before the read of hp[end + 1], which for "[::1]" would be past the end.
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the ']'. In "[::1]:1:2" end is 4 and colon is 7, so
    // hp[5], a ':', selects "too many colons".
    if (end + 1 != colon) {
      return hp[end + 1] == ':' ? fail("too many colons in address")
                                : fail("missing port in address");
    }
    out.host = std::string(hp.substr(1, end - 1));
  } else {
    out.host = std::string(hp.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (out.host.find_first_of("[]") != std::string::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  out.port = std::string(hp.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::optional<int> NetworkFamily(std::string_view network, std::string_view base) {
  if (network.substr(0, base.size()) != base) return std::nullopt;
  std::string_view rest = network.substr(base.size());
  if (rest.empty()) return AF_UNSPEC;
  if (rest == "4") return AF_INET;
  if (rest == "6") return AF_INET6;
  return std::nullopt;
}

bool IsLoopbackIp(std::string_view host) {
  const std::string h(host);
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first octet.
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

}  // namespace rz::platform
