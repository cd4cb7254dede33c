// HTTP proxy choice from the environment: HTTP_PROXY, HTTPS_PROXY and NO_PROXY (and their
// lower-case forms, the upper-case one first). Requests to the local host are never
// proxied.
//
// NO_PROXY is a comma-separated list: "*" (nothing is proxied), IP addresses, networks in
// CIDR form, and host names with an optional port. A name matches itself and its
// subdomains; a name with a leading "." (or "*.") matches subdomains only.
#ifndef RZ_NET_ENV_PROXY_H_
#define RZ_NET_ENV_PROXY_H_

#include <optional>
#include <string>
#include <vector>

#include "net/addr.h"
#include "net/url.h"

namespace rz::net {

class EnvProxyConfig {
 public:
  // Reads the variables now.
  static EnvProxyConfig FromEnvironment();
  EnvProxyConfig(std::string http_proxy, std::string https_proxy, std::string no_proxy);

  // The proxy for a request URL (scheme "http" or "https"), or nullopt to go direct.
  std::optional<Url> ProxyFor(const Url& request) const;

 private:
  bool UseProxy(const std::string& host, const std::string& port) const;

  std::optional<Url> http_, https_;
  bool all_direct_ = false;
  std::vector<IPNet> nets_;
  std::vector<IP> ips_;
  struct Domain {
    std::string name;  // with a leading "." when subdomains only
    std::string port;  // "" for any
    bool subdomains_only;
  };
  std::vector<Domain> domains_;
};

// Parses a proxy text as Go's environment rules do: a value without a usable scheme is
// read as "http://" + value. nullopt when it is empty or cannot be read.
std::optional<Url> ParseProxyValue(const std::string& value);

}  // namespace rz::net

#endif  // RZ_NET_ENV_PROXY_H_
