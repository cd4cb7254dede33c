/*
 * Decides whether a request goes through a proxy and through which one. The constructor parses
 * both proxy values and sorts the exclusion list into networks, addresses and names. ProxyFor then
 * asks UseProxy about the host and port and picks the proxy by scheme; both only read what the
 * constructor stored.
 */
#include "net/env_proxy.h"

#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace rz::net {
namespace {
std::string Env(const char* upper, const char* lower) {
  // An upper-case variable that is set but empty counts as unset, so the lower-case one is still
  // read.
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lower);
  return v ? v : "";
}
}  // namespace

std::optional<Url> ParseProxyValue(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = ParseUrl(value);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5") ||
      u->host.empty()) {
    auto again = ParseUrl(absl::StrCat("http://", value));
    if (!again.ok() || again->host.empty()) return std::nullopt;
    return *again;
  }
  return *u;
}

EnvProxyConfig EnvProxyConfig::FromEnvironment() {
  return EnvProxyConfig(Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"),
                        Env("NO_PROXY", "no_proxy"));
}

EnvProxyConfig::EnvProxyConfig(std::string http_proxy, std::string https_proxy,
                               std::string no_proxy)
    : http_(ParseProxyValue(http_proxy)), https_(ParseProxyValue(https_proxy)) {
  for (absl::string_view item : absl::StrSplit(no_proxy, ',')) {
    item = absl::StripAsciiWhitespace(item);
    if (item.empty()) continue;
    if (item == "*") {
      all_direct_ = true;
      return;
    }
    if (auto net = ParseCIDR(item)) {
      nets_.push_back(*net);
      continue;
    }
    std::string lower = absl::AsciiStrToLower(item);
    std::string host = lower, port;
    if (auto hp = SplitHostPort(lower); hp.ok()) {
      host = hp->host;
      port = hp->port;
    }
    if (auto ip = ParseIP(host)) {
      ips_.push_back(*ip);
      continue;
    }
    // The star goes and the dot stays: "*.example.com" is stored as ".example.com".
    if (absl::StartsWith(host, "*.")) host = host.substr(1);
    bool sub_only = absl::StartsWith(host, ".");
    domains_.push_back(Domain{host, port, sub_only});
  }
}

bool EnvProxyConfig::UseProxy(const std::string& host_in, const std::string& port) const {
  std::string host = absl::AsciiStrToLower(host_in);
  if (host.empty() || host == "localhost") return false;
  if (auto ip = ParseIP(host)) {
    // An IPv4 address sits in the last four bytes, so this covers every address that starts with
    // 127; for IPv6 only ::1 counts.
    bool loopback = ip->Is4()
                        ? ip->bytes[12] == 127
                        : (ip->bytes == IP{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}.bytes);
    if (loopback) return false;
  }
  if (all_direct_) return false;
  if (auto ip = ParseIP(host)) {
    for (const auto& n : nets_) {
      if (n.Contains(*ip)) return false;
    }
    for (const auto& i : ips_) {
      if (i == *ip) return false;
    }
    return true;
  }
  for (const auto& d : domains_) {
    if (!d.port.empty() && d.port != port) continue;
    // The dot marks a label boundary: "example.com" matches "api.example.com" but not
    // "badexample.com", and ".example.com" does not match the bare name.
    if (d.subdomains_only) {
      if (absl::EndsWith(host, d.name)) return false;
    } else if (host == d.name || absl::EndsWith(host, absl::StrCat(".", d.name))) {
      return false;
    }
  }
  return true;
}

std::optional<Url> EnvProxyConfig::ProxyFor(const Url& request) const {
  std::string port = request.Port();
  // Filled in so that an exclusion such as "api:443" also matches an https URL that names no port.
  if (port.empty()) port = request.scheme == "https" ? "443" : "80";
  if (!UseProxy(request.Hostname(), port)) return std::nullopt;
  if (request.scheme == "https") return https_;
  if (request.scheme == "http") return http_;
  return std::nullopt;
}

}  // namespace rz::net
