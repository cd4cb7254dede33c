// The HTTP/1.1 transport on libcurl, the logging transport around it, and the HTTP client
// with its overall time-out and redirect policy.
//
// Every connection is made by our own dialers: libcurl's open-socket callback dials through
// the timed dial (or a proxy dialer) and hands libcurl a connected socket. A connection that
// needs its own reads and writes (one wrapped by the read/write time-out) is carried through
// a socket pair and a pump thread per connection, so that the wrapper sees every byte.
// Names are resolved by our dial, never by libcurl: a SOCKS5 proxy gets destination names.
#ifndef RZ_NET_TRANSPORT_H_
#define RZ_NET_TRANSPORT_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "net/conn.h"
#include "net/dial.h"
#include "net/env_proxy.h"
#include "net/url.h"

namespace rz::net {

// The default cap of a response body kept in memory: the agent expects empty or small JSON
// answers, so anything near this is a broken or hostile server.
inline constexpr size_t kMaxResponseBody = 4 << 20;

struct HttpHeader {
  std::string name;
  std::string value;
};

// Reads the next piece of a request body into `buf`; 0 at the end.
using BodyReader = std::function<absl::StatusOr<size_t>(char* buf, size_t len)>;

struct HttpRequest {
  std::string method;
  std::string url;  // absolute http or https URL
  std::vector<HttpHeader> headers;
  BodyReader body;             // none: no body
  int64_t content_length = 0;  // -1: unknown, sent chunked
  // Starts the body over; lets the transport retry on a fresh connection when a reused one
  // turns out to be closed. Absent: no retry once body bytes were taken.
  std::function<bool()> rewind;
  // Cancellation of this request; the client makes one when absent.
  std::shared_ptr<Context> ctx;
  // The client's time-out: once it passes, on_deadline runs (once) on the transport's
  // thread; it is expected to cancel the request.
  absl::Time deadline = absl::InfiniteFuture();
  std::function<void()> on_deadline;
  // The most of the response body that is kept (after gzip decoding). A longer body stops
  // the transfer: the response comes back with what was kept and the body_error
  // "http: response body larger than N bytes".
  size_t max_response_body = kMaxResponseBody;
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::vector<HttpHeader> headers;
  int64_t content_length = -1;  // -1 when not declared (or decoded transparently)
  std::string body;
  // A failure met after the headers arrived, while the body was read ("unexpected EOF",
  // a read time-out, ...). The body holds what was read.
  absl::Status body_error;

  // The first value of header `name` (case-insensitive), "" when absent.
  std::string Header(absl::string_view name) const;
};

// The transport interface; also the seam for tests.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends `req` and reads the whole response. Errors name the method and the URL:
  //   Post "https://host/api/v2/x": dial tcp 127.0.0.1:9: i/o timeout
  virtual absl::StatusOr<HttpResponse> RoundTrip(HttpRequest& req) = 0;
  // Cancels a request in progress from any thread.
  virtual void CancelRequest(HttpRequest& req) = 0;
  virtual void CloseIdleConnections() = 0;
};

// Where the transport's connections go.
struct ProxyChoice {
  enum class Kind {
    kNone,         // direct
    kFixed,        // `fixed` for every request, except hosts beginning with "169.254."
    kEnvironment,  // HTTP_PROXY, HTTPS_PROXY, NO_PROXY
    kDialer,       // every connection through `dialer` (SOCKS5, per-host)
  };
  Kind kind = Kind::kNone;
  Url fixed;
  std::optional<EnvProxyConfig> env;
  std::shared_ptr<Dialer> dialer;
};

// The HTTP proxy for a request under `choice`, or nullopt to connect directly (or through
// the choice's dialer).
std::optional<Url> HttpProxyFor(const ProxyChoice& choice, const Url& request);

struct TransportOptions {
  absl::Duration connect_timeout = kConnectTimeout;
  absl::Duration response_header_timeout = absl::Seconds(30);
  absl::Duration tls_handshake_timeout = absl::Seconds(15);
  absl::Duration idle_conn_timeout = absl::Seconds(180);
  bool skip_certs = false;
  ProxyChoice proxy;
};

// The libcurl transport. Thread-safe: requests of all threads share its connections.
class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(TransportOptions options);
  ~CurlTransport() override;

  absl::StatusOr<HttpResponse> RoundTrip(HttpRequest& req) override;
  void CancelRequest(HttpRequest& req) override;
  void CloseIdleConnections() override;

  // Verifies servers against the embedded root bundle only, from now on.
  void UseEmbeddedRoots() { embedded_roots_.store(true); }
  bool skip_certs() const { return options_.skip_certs; }

  struct Impl;

 private:
  TransportOptions options_;
  std::atomic<bool> embedded_roots_{false};
  std::unique_ptr<Impl> impl_;
};

// The process-wide transport: forwards everything to the inner transport and logs
// cancellations ("Cancelling request with uri %q", "Request with uri %q successfully
// cancelled after %v"); when a cancellation hangs for 60 s and the stack-dump flag is set,
// the stacks are logged.
class LogTransport final : public RoundTripper {
 public:
  explicit LogTransport(std::shared_ptr<RoundTripper> inner) : inner_(std::move(inner)) {}

  absl::StatusOr<HttpResponse> RoundTrip(HttpRequest& req) override {
    return inner_->RoundTrip(req);
  }
  void CancelRequest(HttpRequest& req) override;
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

  RoundTripper* inner() const { return inner_.get(); }
  // How long a cancellation may take before the stacks are dumped (60 s).
  void set_dump_after(absl::Duration d) { dump_after_ = d; }

 private:
  std::shared_ptr<RoundTripper> inner_;
  absl::Duration dump_after_ = absl::Seconds(60);
};

// Sets whether a hanging cancellation dumps the stacks.
void SetStackDumpOnCancel(bool on);
// Logs the stacks when the stack-dump flag is set.
void DumpStack();

// A request's outcome: an error, a response, or both (a refused redirect).
struct HttpResult {
  std::optional<HttpResponse> response;
  absl::Status status;
};

// The HTTP client: an overall time-out covering the whole exchange, body included; on
// expiry the transport's CancelRequest is called. Redirects are refused with
// "api-client does not follow HTTP redirects" when `refuse_redirects`, else handed back.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<RoundTripper> transport, absl::Duration timeout,
             bool refuse_redirects = false)
      : transport_(std::move(transport)), timeout_(timeout), refuse_redirects_(refuse_redirects) {}

  HttpResult Do(HttpRequest& req);

  RoundTripper* transport() const { return transport_.get(); }
  absl::Duration timeout() const { return timeout_; }
  void set_timeout(absl::Duration d) { timeout_ = d; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  absl::Duration timeout_;
  bool refuse_redirects_;
};

// Go's form of an operation name in error texts: "Post", "Get", "Put".
std::string MethodOp(absl::string_view method);

}  // namespace rz::net

#endif  // RZ_NET_TRANSPORT_H_
