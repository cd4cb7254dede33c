// Proxy dialers: a SOCKS5 client (RFC 1928 with the username/password method of RFC 1929),
// a dialer that sends some destinations around the proxy, and the rules that turn a proxy
// URL or the environment into a dialer.
//
// Every dialer here reaches the network through a forward dialer, normally the direct
// dialer of net, so the connect and read/write time-outs apply to the proxy connection.
#ifndef RZ_NET_PROXY_PROXY_H_
#define RZ_NET_PROXY_PROXY_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "net/addr.h"
#include "net/dial.h"
#include "net/url.h"

namespace rz::net::proxy {

using net::Conn;
using net::Dialer;

struct Auth {
  std::string user;
  std::string password;
};

// The SOCKS5 client dialer. Dial returns the connection to the proxy, now a tunnel to the
// destination. Destination names are sent to the proxy as names (no local lookup).
class Socks5 final : public Dialer {
 public:
  Socks5(std::string network, std::string addr, std::optional<Auth> auth, Dialer* forward);

  // Dial without a context: the set-up is bounded by the set-up time-out alone.
  absl::StatusOr<std::unique_ptr<Conn>> Dial(absl::string_view network,
                                             absl::string_view address) override;
  // The connection to the proxy and the whole handshake must finish within the set-up
  // time-out and before the deadline of `ctx`; cancelling `ctx` stops them. Otherwise the
  // connection is closed and the step under way fails with "i/o timeout" (or "operation
  // was canceled"), e.g. "proxy: failed to read greeting from SOCKS5 proxy at A: i/o timeout".
  absl::StatusOr<std::unique_ptr<Conn>> DialContext(net::Context* ctx, absl::string_view network,
                                                    absl::string_view address) override;

  const std::string& addr() const { return addr_; }
  const std::string& user() const { return user_; }
  // The bound of the connection set-up: the connect time-out (30 s) by default.
  void set_setup_timeout(absl::Duration d) { setup_timeout_ = d; }

 private:
  class SetupGuard;
  absl::Status Handshake(Conn& conn, absl::string_view host, int port, const SetupGuard& guard);

  std::string user_;
  std::string password_;
  std::string network_;
  std::string addr_;
  Dialer* forward_;
  absl::Duration setup_timeout_ = net::kConnectTimeout;
};

// SOCKS5 ("tcp", address, credentials or none, forward).
std::unique_ptr<Socks5> SOCKS5(absl::string_view network, absl::string_view address,
                               std::optional<Auth> auth, Dialer* forward);

// The text of a SOCKS5 reply code: "" for success, "unknown error" from 9 on.
absl::string_view ReplyText(int code);

// Chooses between a default dialer and a bypass dialer by destination.
class PerHost final : public Dialer {
 public:
  // Neither dialer is owned; both must outlive this one (see Own).
  PerHost(Dialer* def, Dialer* bypass) : def_(def), bypass_(bypass) {}

  absl::StatusOr<std::unique_ptr<Conn>> Dial(absl::string_view network,
                                             absl::string_view address) override;
  absl::StatusOr<std::unique_ptr<Conn>> DialContext(net::Context* ctx, absl::string_view network,
                                                    absl::string_view address) override;

  // Fills the bypass lists from a comma-separated list of networks ("10.0.0.0/8"),
  // addresses, zones ("*.corp") and host names. Invalid networks are ignored.
  void AddFromString(absl::string_view s);
  void AddIP(const net::IP& ip) { bypass_ips_.push_back(ip); }
  void AddNetwork(const net::IPNet& net) { bypass_networks_.push_back(net); }
  void AddZone(absl::string_view zone);
  void AddHost(absl::string_view host);

  Dialer* DialerForRequest(absl::string_view host) const;

  // Keeps `d` alive as long as this dialer.
  void Own(std::unique_ptr<Dialer> d) { owned_.push_back(std::move(d)); }

 private:
  Dialer* def_;
  Dialer* bypass_;
  std::vector<net::IPNet> bypass_networks_;
  std::vector<net::IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
  std::vector<std::unique_ptr<Dialer>> owned_;
};

// A dialer for a proxy URL ("socks5" or "socks" scheme). A URL without a port gets ":1080"
// (the URL is changed). Errors: "proxy: invalid URL", "proxy: invalid Host H",
// "proxy: invalid port in H", "proxy: unknown scheme: S".
absl::StatusOr<std::unique_ptr<Dialer>> FromURL(net::Url* url, Dialer* forward);

// The dialer that one environment variable asks for, with the NO_PROXY (or no_proxy) bypass
// list applied; nullptr when the variable is empty or unusable.
std::unique_ptr<Dialer> FromEnvironmentVariable(const char* name, Dialer* direct);

// The dialer the environment asks for (SOCKS_SERVER, then ALL_PROXY, then all_proxy), or
// nullptr when it asks for none: the caller then uses the direct dialer itself.
std::unique_ptr<Dialer> FromEnvironment(Dialer* direct);

}  // namespace rz::net::proxy

#endif  // RZ_NET_PROXY_PROXY_H_
