/*
 * Turns address text into the 16-byte form and tests network membership on it. ParseCIDR takes its
 * address through ParseIP and stores the network already masked, so Contains masks only the
 * address it is given and compares byte by byte.
 */
#include "net/addr.h"

#include <arpa/inet.h>

#include <cstring>

#include "absl/strings/numbers.h"

namespace rz::net {

bool IP::Is4() const {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), prefix, 12) == 0;
}

std::optional<IP> ParseIP(absl::string_view s) {
  std::string z(s);
  IP ip;
  in_addr a4;
  if (inet_pton(AF_INET, z.c_str(), &a4) == 1) {
    // The rest of bytes is zero from its initializer, so these two complete the IPv4-mapped prefix
    // that Is4 looks for.
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, z.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IPNet::Contains(const IP& a) const {
  for (int i = 0; i < 16; ++i) {
    // Counts the prefix bits that fall in byte i: for prefix 116, byte 14 gets 116 - 112 = 4 bits
    // and mask 0xf0, byte 15 gets none.
    int bits = std::min(8, std::max(0, prefix - i * 8));
    uint8_t mask = bits == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != ip.bytes[i]) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(absl::string_view s) {
  size_t slash = s.find('/');
  if (slash == absl::string_view::npos) return std::nullopt;
  absl::string_view addr = s.substr(0, slash), len = s.substr(slash + 1);
  auto ip = ParseIP(addr);
  int bits;
  if (!ip || len.empty() || len.size() > 3 || !absl::SimpleAtoi(len, &bits) || bits < 0) {
    return std::nullopt;
  }
  bool v4 = addr.find(':') == absl::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  IPNet net;
  net.prefix = v4 ? bits + 96 : bits;
  for (int i = 0; i < 16; ++i) {
    int b = std::min(8, std::max(0, net.prefix - i * 8));
    uint8_t mask = b == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - b));
    net.ip.bytes[i] = ip->bytes[i] & mask;
  }
  return net;
}

}  // namespace rz::net
