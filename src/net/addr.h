// Host, port and IP address helpers shared by the dialers and the proxy rules.
#ifndef RZ_NET_ADDR_H_
#define RZ_NET_ADDR_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "platform/hostport.h"

namespace rz::net {

// "host:port" is parsed in one place for the dialers and the listeners (platform/hostport.h);
// these forward the network layer's absl::string_view to it.
using platform::HostPort;
inline absl::StatusOr<HostPort> SplitHostPort(absl::string_view hostport) {
  return platform::SplitHostPort(std::string_view(hostport.data(), hostport.size()));
}
inline std::string JoinHostPort(absl::string_view host, absl::string_view port) {
  return platform::JoinHostPort(std::string_view(host.data(), host.size()),
                                std::string_view(port.data(), port.size()));
}

// An IP address in its 16-byte form (IPv4 as IPv4-mapped IPv6).
struct IP {
  std::array<uint8_t, 16> bytes{};
  // True when this is an IPv4 address (or IPv4 written in IPv6 form, ::ffff:a.b.c.d).
  bool Is4() const;
  bool operator==(const IP& o) const { return bytes == o.bytes; }
};

// Parses a dotted IPv4 or an IPv6 text (no brackets, no zone); nullopt otherwise.
std::optional<IP> ParseIP(absl::string_view s);

// An IP network: the address masked to its prefix, and the prefix length in the 16-byte
// form (an IPv4 /8 is stored as /104).
struct IPNet {
  IP ip;
  int prefix = 0;
  bool Contains(const IP& a) const;
};

// Parses "address/prefix-length"; nullopt when invalid.
std::optional<IPNet> ParseCIDR(absl::string_view s);

}  // namespace rz::net

#endif  // RZ_NET_ADDR_H_
