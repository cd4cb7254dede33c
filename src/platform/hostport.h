// "host:port" addresses and network names, shared by the listeners (ingest) and the dialers
// (net), so that both accept the same text and report the same errors.
//
//   auto hp = platform::SplitHostPort("[::1]:8125");   // host "::1", port "8125"
//   auto family = platform::NetworkFamily("udp6", "udp");  // AF_INET6
//
// Pure functions: no state, safe from any thread.
#ifndef RZ_PLATFORM_HOSTPORT_H_
#define RZ_PLATFORM_HOSTPORT_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace rz::platform {

struct HostPort {
  std::string host;  // without brackets; empty means every address (listeners) or local
  std::string port;  // may be empty ("host:"); callers that need a port check it
};

// Splits "host:port" or "[v6]:port" into host and port. Errors (InvalidArgument), with X the
// whole input: "address X: missing port in address", "address X: too many colons in address",
// "address X: missing ']' in address", "address X: unexpected '[' or ']' in address".
absl::StatusOr<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The address family a network name asks for, where `base` is the transport ("tcp" or
// "udp"): `base` is AF_UNSPEC (either), `base`+"4" AF_INET, `base`+"6" AF_INET6. nullopt for
// any other name; the caller words the error.
std::optional<int> NetworkFamily(std::string_view network, std::string_view base);

// Whether `host` is a loopback IP address: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into
// IPv6 (::ffff:127.x.y.z). False for names and for anything else, the wildcards included.
bool IsLoopbackIp(std::string_view host);

}  // namespace rz::platform

#endif  // RZ_PLATFORM_HOSTPORT_H_
