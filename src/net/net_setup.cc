/*
 * Turns a proxy setting and a set of time-outs into the process-wide transport and HTTP client.
 * NetSetup first fills a TransportOptions, adding a proxy dialer that forwards to a fresh direct
 * dialer where one is asked for, and installs the result only after the proxy setting has been
 * accepted. The two slots are guarded by setup_mu and start out with a transport built from
 * default options, so the getters work before NetSetup. LoadCaRootCerts changes the installed
 * transport in place, under a mutex of its own.
 */
#include "net/net_setup.h"

#include <mutex>

#include "absl/strings/str_cat.h"
#include "core/panic.h"
#include "net/certs/roots.h"
#include "net/proxy/proxy.h"

namespace rz::net {
namespace {

std::mutex setup_mu;
// Built on first use and never deleted, so it stays usable while other statics are destroyed at
// exit. Callers hold setup_mu.
std::shared_ptr<RoundTripper>& TransportSlot() {
  static auto* t = new std::shared_ptr<RoundTripper>(
      std::make_shared<LogTransport>(std::make_shared<CurlTransport>(TransportOptions{})));
  return *t;
}
std::shared_ptr<HttpClient>& ClientSlot() {
  static auto* c = new std::shared_ptr<HttpClient>(
      std::make_shared<HttpClient>(TransportSlot(), absl::Seconds(60)));
  return *c;
}

std::mutex certs_mu;
RoundTripper* certs_loaded_for = nullptr;

}  // namespace

std::shared_ptr<RoundTripper> DefaultTransport() {
  std::lock_guard<std::mutex> l(setup_mu);
  return TransportSlot();
}

std::shared_ptr<HttpClient> DefaultClient() {
  std::lock_guard<std::mutex> l(setup_mu);
  return ClientSlot();
}

absl::Status NetSetup(absl::string_view proxy_uri, bool override_os_certs, bool skip_certs,
                      const NetTimeouts& timeouts) {
  TransportOptions opts;
  opts.connect_timeout = timeouts.connect;
  opts.response_header_timeout = timeouts.response_header;
  opts.tls_handshake_timeout = timeouts.tls_handshake;
  opts.idle_conn_timeout = timeouts.idle_conn;
  opts.skip_certs = skip_certs;

  std::shared_ptr<Dialer> direct = std::make_shared<TimeoutCapableDialer>(timeouts.connect);
  if (proxy_uri == "auto") {
    auto d = proxy::FromEnvironment(direct.get());
    // No usable SOCKS variable: the transport gets the HTTP proxy variables instead.
    if (d == nullptr) {
      opts.proxy.kind = ProxyChoice::Kind::kEnvironment;
      opts.proxy.env = EnvProxyConfig::FromEnvironment();
    } else {
      opts.proxy.kind = ProxyChoice::Kind::kDialer;
      opts.proxy.dialer = std::move(d);
    }
  } else if (!proxy_uri.empty()) {
    auto url = ParseUrl(proxy_uri);
    if (!url.ok()) return url.status();
    if (url->scheme == "http" || url->scheme == "https") {
      opts.proxy.kind = ProxyChoice::Kind::kFixed;
      opts.proxy.fixed = *url;
    } else if (url->scheme == "socks5" || url->scheme == "socks") {
      auto d = proxy::FromURL(&*url, direct.get());
      if (!d.ok()) return d.status();
      if (auto* socks = dynamic_cast<proxy::Socks5*>(d->get())) {
        socks->set_setup_timeout(timeouts.connect);
      }
      opts.proxy.kind = ProxyChoice::Kind::kDialer;
      opts.proxy.dialer = std::move(*d);
    } else {
      return absl::InvalidArgumentError(absl::StrCat("unknown scheme ", url->scheme));
    }
  }
  // Keep the direct dialer alive as long as the proxy dialer that forwards to it.
  if (opts.proxy.dialer) {
    auto proxy_dialer = opts.proxy.dialer;
    // The proxy dialer refers to direct by raw pointer only, so the deleter owns both: it resets
    // proxy_dialer first, and direct is released when the deleter itself is destroyed.
    opts.proxy.dialer = std::shared_ptr<Dialer>(
        proxy_dialer.get(), [proxy_dialer, direct](Dialer*) mutable { proxy_dialer.reset(); });
  }
  SetDirectDialer(direct);
  auto transport = std::make_shared<LogTransport>(std::make_shared<CurlTransport>(opts));
  {
    // The lock is released before LoadCaRootCerts runs: that takes setup_mu again through
    // DefaultTransport, and std::mutex is not recursive.
    std::lock_guard<std::mutex> l(setup_mu);
    TransportSlot() = transport;
    ClientSlot() = std::make_shared<HttpClient>(transport, absl::Seconds(60));
  }
  if (override_os_certs) LoadCaRootCerts();
  return absl::OkStatus();
}

void LoadCaRootCerts() {
  std::lock_guard<std::mutex> l(certs_mu);
  auto transport = DefaultTransport();
  if (certs_loaded_for == transport.get()) return;
  if (CountPemCertificates(EmbeddedRootBundle()) == 0) Panic("invalid PEM");
  // The embedded roots are set on the curl transport, so the logging wrapper is peeled off first;
  // a failed cast at either layer ends in the panic.
  auto* log = dynamic_cast<LogTransport*>(transport.get());
  auto* inner = log ? dynamic_cast<CurlTransport*>(log->inner()) : nullptr;
  if (inner == nullptr)
    Panic("LoadCaRootCerts: the default transport is not the one NetSetup installed");
  inner->UseEmbeddedRoots();
  certs_loaded_for = transport.get();
}

}  // namespace rz::net
