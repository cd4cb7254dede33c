// Network set-up: installs, once at start-up, the process-wide transport (a LogTransport
// around the libcurl transport), the direct dialer and the default HTTP client (60 s).
#ifndef RZ_NET_NET_SETUP_H_
#define RZ_NET_NET_SETUP_H_

#include <memory>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "net/transport.h"

namespace rz::net {

// Time-outs of the transport; tests shorten them.
struct NetTimeouts {
  absl::Duration connect = kConnectTimeout;
  absl::Duration response_header = absl::Seconds(30);
  absl::Duration tls_handshake = absl::Seconds(15);
  absl::Duration idle_conn = absl::Seconds(180);
};

// Installs the transport for `proxy_uri`:
//   ""                  no proxy
//   "auto"              SOCKS from SOCKS_SERVER, ALL_PROXY, all_proxy (with NO_PROXY); else
//                       HTTP_PROXY, HTTPS_PROXY, NO_PROXY, the local host never proxied
//   http://, https://   that proxy for every request (CONNECT tunnels for HTTPS), except
//                       hosts beginning with "169.254."
//   socks5://, socks:// that SOCKS5 proxy
// Errors: the URL parser's, the SOCKS5 settings' ("proxy: invalid port in ..."), and
// "unknown scheme " + scheme. Nothing is installed on error.
absl::Status NetSetup(absl::string_view proxy_uri, bool override_os_certs, bool skip_certs,
                      const NetTimeouts& timeouts = {});

// The process-wide transport and default client (a direct transport before NetSetup).
std::shared_ptr<RoundTripper> DefaultTransport();
std::shared_ptr<HttpClient> DefaultClient();

// Verifies servers against the embedded root bundle only (once; later calls do nothing).
// The default transport must be the one NetSetup installed. Panics with "invalid PEM" when
// the bundle holds no certificate.
void LoadCaRootCerts();

}  // namespace rz::net

#endif  // RZ_NET_NET_SETUP_H_
