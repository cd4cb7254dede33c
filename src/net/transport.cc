#include "net/transport.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "core/chan.h"
#include "core/redact.h"
#include "core/text.h"
#include "net/certs/roots.h"
#include "net/net_log.h"
#include "platform/fd.h"
#include "platform/stack.h"

namespace rz::net {

std::string MethodOp(absl::string_view method) {
  if (method.empty()) return "";
  return absl::StrCat(method.substr(0, 1), absl::AsciiStrToLower(method.substr(1)));
}

std::string HttpResponse::Header(absl::string_view name) const {
  for (const auto& h : headers) {
    if (absl::EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return "";
}

namespace {

// ---------------------------------------------------------------------------------------
// Pumps: a wrapped connection carried to libcurl through a socket pair.

// A wrapped connection carried to libcurl through a loopback TCP connection: libcurl
// connects a socket of ours to a one-shot listener of the pump (the open-socket callback
// redirects its connect there), and the pump copies bytes between the accepted socket and
// the wrapped connection, so that the wrapper sees every read and write.
//
// Descriptors: the pump owns its listener, its end of the loopback connection and a wake
// descriptor; libcurl's socket belongs to the pump until TakeCurlFd hands it over, so that
// every failed set-up closes everything it made. Threads: Run (accept, then Down) and Up;
// Join, from libcurl's close-socket callback, wakes and waits for both.
class Pump {
 public:
  // Makes the listener and libcurl's socket and starts waiting for libcurl's connect.
  // nullptr (errno set) when any step fails; nothing is left open then.
  static std::shared_ptr<Pump> Create(std::unique_ptr<Conn> conn) {
    auto p = std::shared_ptr<Pump>(new Pump(std::move(conn)));
    auto fail = [&p]() -> std::shared_ptr<Pump> {
      int e = errno;
      p.reset();  // closes what was made
      errno = e;
      return nullptr;
    };
    p->listen_fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    p->curl_fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    p->wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!p->listen_fd_ || !p->curl_fd_ || !p->wake_fd_) return fail();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(p->listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(p->listen_fd_.get(), 4) != 0 ||
        getsockname(p->listen_fd_.get(), reinterpret_cast<sockaddr*>(&p->listen_addr_), &len) !=
            0) {
      return fail();
    }
    len = sizeof a;
    if (bind(p->curl_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(p->curl_fd_.get(), reinterpret_cast<sockaddr*>(&p->curl_addr_), &len) != 0) {
      return fail();
    }
    p->down_ = std::thread([raw = p.get()] { raw->Run(); });
    return p;
  }
  ~Pump() { Join(); }

  // libcurl's socket, handed over: libcurl closes it (through the close-socket callback).
  int TakeCurlFd() { return curl_fd_.release(); }
  // The address libcurl's socket must connect to.
  const sockaddr_in& listen_addr() const { return listen_addr_; }

  // Wakes a pump still waiting for libcurl's connect, then waits for the threads; call
  // after libcurl closed its socket.
  void Join() {
    if (wake_fd_) {
      uint64_t one = 1;
      (void)!write(wake_fd_.get(), &one, sizeof one);
    }
    if (down_.joinable()) down_.join();
    if (up_.joinable()) up_.join();
    ours_.reset();
    listen_fd_.reset();
  }

  // The time-out met on the connection, if any.
  absl::Status error() const {
    std::lock_guard<std::mutex> l(mu_);
    return error_;
  }

 private:
  explicit Pump(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  void Record(const absl::Status& s) {
    std::lock_guard<std::mutex> l(mu_);
    if (error_.ok()) error_ = s;
  }

  // Accepts libcurl's connection (only from its own socket), then copies. Gives up (and
  // closes the connection) when libcurl does not connect within 30 s, when Join wakes it,
  // or when accepting fails for want of resources.
  void Run() {
    for (;;) {
      pollfd pf[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
      int r = poll(pf, 2, 30000);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || pf[1].revents != 0) {
        (void)conn_->Close();
        return;
      }
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      platform::UniqueFd fd(
          accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        (void)conn_->Close();  // EMFILE and the like: waiting would only spin
        return;
      }
      if (peer.sin_port == curl_addr_.sin_port &&
          peer.sin_addr.s_addr == curl_addr_.sin_addr.s_addr) {
        ours_ = std::move(fd);
        break;
      }
      // Not libcurl's: closed on the way round.
    }
    listen_fd_.reset();
    int one = 1;
    setsockopt(ours_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    up_ = std::thread([this] { Up(); });
    Down();
  }

  // Connection -> libcurl.
  void Down() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = conn_->Read(buf.data(), buf.size());
      if (!n.ok()) {
        if (IsEof(n.status())) {
          shutdown(ours_.get(), SHUT_WR);
        } else {
          if (IsTimeout(n.status())) Record(n.status());
          shutdown(ours_.get(), SHUT_RDWR);
        }
        return;
      }
      size_t off = 0;
      while (off < *n) {
        ssize_t w = send(ours_.get(), buf.data() + off, *n - off, MSG_NOSIGNAL);
        if (w < 0) {
          if (errno == EINTR) continue;
          (void)conn_->Close();
          return;
        }
        off += static_cast<size_t>(w);
      }
    }
  }

  // libcurl -> connection. Ends when libcurl closes its socket, then closes the connection.
  void Up() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = recv(ours_.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto w = conn_->Write(absl::string_view(buf.data(), static_cast<size_t>(n)));
      if (!w.ok()) {
        if (IsTimeout(w.status())) Record(w.status());
        shutdown(ours_.get(), SHUT_RDWR);
        break;
      }
    }
    (void)conn_->Close();
  }

  std::unique_ptr<Conn> conn_;
  platform::UniqueFd listen_fd_;  // until libcurl connected
  platform::UniqueFd curl_fd_;    // until handed to libcurl
  platform::UniqueFd wake_fd_;
  platform::UniqueFd ours_;  // the accepted end; written by Run before Up starts
  sockaddr_in listen_addr_{};
  sockaddr_in curl_addr_{};
  std::thread up_, down_;
  mutable std::mutex mu_;
  absl::Status error_;
};

// Pumps by the descriptor handed to libcurl.
class PumpRegistry {
 public:
  void Add(int fd, std::shared_ptr<Pump> p) {
    std::lock_guard<std::mutex> l(mu_);
    pumps_[fd] = std::move(p);
  }
  std::shared_ptr<Pump> Find(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pumps_.find(fd);
    return it == pumps_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Pump> Remove(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pumps_.find(fd);
    if (it == pumps_.end()) return nullptr;
    auto p = std::move(it->second);
    pumps_.erase(it);
    return p;
  }

 private:
  std::mutex mu_;
  std::unordered_map<int, std::shared_ptr<Pump>> pumps_;
};

// ---------------------------------------------------------------------------------------
// Root certificates.

// The embedded bundle as an X509 store, built once. A bundle without any certificate is a
// programming error.
X509_STORE* EmbeddedStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    absl::string_view pem = EmbeddedRootBundle();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(s, cert) == 1) ++count;
      X509_free(cert);
    }
    BIO_free(bio);
    if (count == 0) Panic("invalid PEM");
    return s;
  }();
  return store;
}

std::once_flag curl_init_once;

}  // namespace

// ---------------------------------------------------------------------------------------
// The transport.

struct CurlTransport::Impl {
  CURLSH* share = nullptr;
  std::mutex lock_mu[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CURL*> pool;
  PumpRegistry pumps;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->lock_mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Impl*>(p)->lock_mu[data].unlock();
  }
  // Takes the relay out of the registry before the descriptor is closed: once closed, the
  // number can be handed to another request's new relay at once.
  static int CloseSocket(void* p, curl_socket_t fd) {
    std::shared_ptr<Pump> pump = static_cast<Impl*>(p)->pumps.Remove(fd);
    close(fd);
    if (pump) pump->Join();
    return 0;
  }
};

namespace {

// The state of one request, shared with libcurl's callbacks.
struct RequestState {
  CurlTransport* transport;
  const TransportOptions* options;
  CurlTransport::Impl* impl;
  HttpRequest* req;
  CURL* easy = nullptr;

  std::string dial_addr;     // origin or HTTP proxy, host:port
  Dialer* dialer = nullptr;  // proxy dialer for the origin; null: the timed dial
  absl::Status dial_error;
  absl::Time conn_made = absl::InfiniteFuture();  // a new connection was handed over
  std::shared_ptr<Pump> pump;
  curl_socket_t active_fd = CURL_SOCKET_BAD;
  curl_socket_t pumped_fd = CURL_SOCKET_BAD;

  // Upload.
  int64_t sent = 0;
  bool body_done = false;
  absl::Time written_at = absl::InfiniteFuture();
  absl::Status upload_error;

  // Response.
  bool headers_started = false;
  bool headers_done = false;
  HttpResponse resp;
  bool transparent_gzip = false;
  bool body_too_large = false;

  // Buffers libcurl reads while the transfer runs; freed by RoundTrip.
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
};

size_t ReadBody(char* buf, size_t size, size_t n, void* p) {
  auto* st = static_cast<RequestState*>(p);
  if (st->body_done || !st->req->body) return 0;
  size_t len = size * n;
  if (st->req->content_length >= 0) {
    len = static_cast<size_t>(std::min<int64_t>(len, st->req->content_length - st->sent));
  }
  if (len == 0) {
    st->body_done = true;
    st->written_at = absl::Now();
    return 0;
  }
  auto r = st->req->body(buf, len);
  if (!r.ok()) {
    st->upload_error = r.status();
    return CURL_READFUNC_ABORT;
  }
  st->sent += static_cast<int64_t>(*r);
  if (*r == 0 || (st->req->content_length >= 0 && st->sent >= st->req->content_length)) {
    st->body_done = true;
    st->written_at = absl::Now();
  }
  return *r;
}

// Starts the body over when libcurl retries on a fresh connection.
int SeekBody(void* p, curl_off_t offset, int origin) {
  auto* st = static_cast<RequestState*>(p);
  if (offset != 0 || origin != SEEK_SET || !st->req->rewind || !st->req->rewind()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  st->sent = 0;
  st->body_done = false;
  st->written_at = absl::InfiniteFuture();
  return CURL_SEEKFUNC_OK;
}

// Keeps the body up to the request's cap (after transparent decoding, so a gzip bomb
// stops there too); beyond it the transfer is stopped and the connection dropped.
size_t WriteBody(char* data, size_t size, size_t n, void* p) {
  auto* st = static_cast<RequestState*>(p);
  size_t len = size * n;
  if (len >
      st->req->max_response_body - std::min(st->resp.body.size(), st->req->max_response_body)) {
    st->body_too_large = true;
    return 0;  // not `len`: libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  st->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* st = static_cast<RequestState*>(p);
  absl::string_view line(data, size * n);
  absl::string_view text = absl::StripTrailingAsciiWhitespace(line);
  st->headers_started = true;
  if (absl::StartsWith(text, "HTTP/")) {
    // A new status line (after 1xx answers): start over.
    st->resp.headers.clear();
    st->headers_done = false;
    size_t sp = text.find(' ');
    absl::string_view rest =
        sp == text.npos ? "" : absl::StripLeadingAsciiWhitespace(text.substr(sp));
    int code = 0;
    (void)absl::SimpleAtoi(rest.substr(0, 3), &code);
    st->resp.status_code = code;
    st->resp.status = std::string(rest);
    return size * n;
  }
  if (text.empty()) {
    if (st->resp.status_code >= 200) st->headers_done = true;
    return size * n;
  }
  size_t colon = text.find(':');
  if (colon != text.npos) {
    st->resp.headers.push_back(
        HttpHeader{std::string(absl::StripAsciiWhitespace(text.substr(0, colon))),
                   std::string(absl::StripAsciiWhitespace(text.substr(colon + 1)))});
  }
  return size * n;
}

curl_socket_t OpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr) {
  auto* st = static_cast<RequestState*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  absl::StatusOr<std::unique_ptr<Conn>> conn =
      st->dialer ? st->dialer->DialContext(st->req->ctx.get(), "tcp", st->dial_addr)
                 : Dial(st->req->ctx.get(), "tcp", st->dial_addr, st->options->connect_timeout,
                        ConnRWTimeout());
  if (!conn.ok()) {
    st->dial_error = conn.status();
    return CURL_SOCKET_BAD;
  }
  st->conn_made = absl::Now();
  int fd = (*conn)->ReleaseFd();
  if (fd >= 0) return fd;
  auto pump = Pump::Create(std::move(*conn));
  if (!pump) {
    st->dial_error = absl::InternalError(absl::StrCat("pump: ", strerror(errno)));
    return CURL_SOCKET_BAD;
  }
  // libcurl connects this socket itself, to the pump.
  std::memcpy(&addr->addr, &pump->listen_addr(), sizeof(sockaddr_in));
  addr->addrlen = sizeof(sockaddr_in);
  addr->family = AF_INET;
  int curl_fd = pump->TakeCurlFd();
  st->impl->pumps.Add(curl_fd, pump);
  st->pump = pump;
  st->pumped_fd = curl_fd;
  return curl_fd;
}

// Sockets we connected are marked as such; a pump's socket is connected by libcurl.
int SockOpt(void* p, curl_socket_t fd, curlsocktype) {
  auto* st = static_cast<RequestState*>(p);
  return fd == st->pumped_fd ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ALREADY_CONNECTED;
}

CURLcode SslCtx(CURL*, void* ssl_ctx, void* p) {
  auto* embedded = static_cast<std::atomic<bool>*>(p);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (embedded->load()) {
    X509_STORE* store = EmbeddedStore();
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(ctx, store);
  } else {
    // The operating system's store (OpenSSL's default paths; SSL_CERT_FILE and
    // SSL_CERT_DIR are honoured).
    SSL_CTX_set_default_verify_paths(ctx);
  }
  return CURLE_OK;
}

// libcurl's trace: its own remarks and the header lines, never a body. The value of an
// authorisation header is never written, and URL passwords are hidden.
int TraceToStderr(CURL*, curl_infotype type, char* data, size_t size, void*) {
  absl::string_view prefix;
  switch (type) {
    case CURLINFO_TEXT:
      prefix = "* ";
      break;
    case CURLINFO_HEADER_IN:
      prefix = "< ";
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "> ";
      break;
    default:
      return 0;
  }
  std::string out;
  for (absl::string_view line : absl::StrSplit(absl::string_view(data, size), '\n')) {
    line = absl::StripTrailingAsciiWhitespace(line);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    absl::string_view name = colon == line.npos ? "" : line.substr(0, colon);
    if (absl::EqualsIgnoreCase(name, "Authorization") ||
        absl::EqualsIgnoreCase(name, "Proxy-Authorization")) {
      absl::StrAppend(&out, prefix, name, ": [redacted]\n");
      continue;
    }
    absl::StrAppend(&out, prefix, RedactUrlPassword(std::string_view(line.data(), line.size())),
                    "\n");
  }
  (void)!write(STDERR_FILENO, out.data(), out.size());
  return 0;
}

std::string DefaultPort(const Url& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace

CurlTransport::CurlTransport(TransportOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlTransport::~CurlTransport() {
  for (CURL* e : impl_->pool) curl_easy_cleanup(e);
  impl_->pool.clear();
  curl_share_cleanup(impl_->share);
}

void CurlTransport::CancelRequest(HttpRequest& req) {
  if (req.ctx) req.ctx->Cancel();
}

void CurlTransport::CloseIdleConnections() {
  // Connections live in the share; dropping the pooled handles and making a fresh share
  // would race with running requests, so idle connections are left to their idle time-out.
}

std::optional<Url> HttpProxyFor(const ProxyChoice& choice, const Url& request) {
  switch (choice.kind) {
    case ProxyChoice::Kind::kFixed:
      if (absl::StartsWith(request.Hostname(), "169.254.")) return std::nullopt;
      return choice.fixed;
    case ProxyChoice::Kind::kEnvironment:
      if (choice.env) return choice.env->ProxyFor(request);
      return std::nullopt;
    case ProxyChoice::Kind::kNone:
    case ProxyChoice::Kind::kDialer:
      break;
  }
  return std::nullopt;
}

namespace {

// The dial target of a request: the origin, or the HTTP proxy in front of it.
struct DialTarget {
  std::optional<Url> http_proxy;
  std::string host, port;
};

DialTarget ChooseDialTarget(const TransportOptions& options, const Url& url, RequestState& st) {
  DialTarget t;
  t.http_proxy = HttpProxyFor(options.proxy, url);
  if (options.proxy.kind == ProxyChoice::Kind::kDialer) st.dialer = options.proxy.dialer.get();
  t.host = url.Hostname();
  t.port = DefaultPort(url);
  if (t.http_proxy) {
    t.host = t.http_proxy->Hostname();
    t.port = DefaultPort(*t.http_proxy);
  }
  st.dial_addr = JoinHostPort(t.host, t.port);
  return t;
}

// An easy handle from the pool (reset), or a new one.
CURL* TakeEasy(CurlTransport::Impl& impl) {
  CURL* easy = nullptr;
  {
    std::lock_guard<std::mutex> l(impl.pool_mu);
    if (!impl.pool.empty()) {
      easy = impl.pool.back();
      impl.pool.pop_back();
    }
  }
  if (easy == nullptr) return curl_easy_init();
  curl_easy_reset(easy);
  return easy;
}

// Detaches the request's buffers from `easy` and returns it to the pool.
void ReturnEasy(CurlTransport::Impl& impl, CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  std::lock_guard<std::mutex> l(impl.pool_mu);
  impl.pool.push_back(easy);
}

// The connection: our callbacks (dial, relay, close), name placeholders, the proxy and TLS.
void SetUpConnection(RequestState& st, const Url& url, const DialTarget& target,
                     std::atomic<bool>* embedded_roots) {
  CURL* easy = st.easy;
  const TransportOptions& options = *st.options;
  curl_easy_setopt(easy, CURLOPT_SHARE, st.impl->share);
  curl_easy_setopt(easy, CURLOPT_URL, st.req->url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, st.errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(absl::ToInt64Seconds(options.idle_conn_timeout)));
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SockOpt);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &st);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlTransport::Impl::CloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, st.impl);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // RZ_CURL_VERBOSE=1 traces every exchange on standard error (for operators), with
  // secrets hidden.
  if (const char* v = getenv("RZ_CURL_VERBOSE"); v != nullptr && v[0] == '1') {
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &TraceToStderr);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  }
  // Names are resolved by our dial: give libcurl a placeholder address for them.
  if (!ParseIP(target.host)) {
    std::string entry = absl::StrCat(target.host, ":", target.port, ":127.0.0.1");
    st.resolve = curl_slist_append(st.resolve, entry.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, st.resolve);
  }
  if (target.http_proxy) {
    Url p = *target.http_proxy;
    if (p.Port().empty()) p.host = JoinHostPort(p.Hostname(), DefaultPort(p));
    std::string proxy = p.String();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE,
                     static_cast<long>(p.scheme == "https" ? CURLPROXY_HTTPS : CURLPROXY_HTTP));
    if (url.scheme == "https") curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  // TLS.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SslCtx);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, embedded_roots);
  long verify = options.skip_certs ? 0L : 1L;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
}

// The method, the body callbacks and the request headers.
void SetUpMessage(RequestState& st) {
  CURL* easy = st.easy;
  const HttpRequest& req = *st.req;
  bool has_body = static_cast<bool>(req.body);
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, &st);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &st);
    curl_off_t len = has_body ? static_cast<curl_off_t>(req.content_length) : 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, len);
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (has_body && req.content_length < 0) {
      st.headers = curl_slist_append(st.headers, "Transfer-Encoding: chunked");
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!has_body) st.body_done = true;

  bool has_accept_encoding = false, has_content_type = false;
  for (const auto& h : req.headers) {
    if (absl::EqualsIgnoreCase(h.name, "Accept-Encoding")) has_accept_encoding = true;
    if (absl::EqualsIgnoreCase(h.name, "Content-Type")) has_content_type = true;
    std::string line =
        h.value.empty() ? absl::StrCat(h.name, ";") : absl::StrCat(h.name, ": ", h.value);
    st.headers = curl_slist_append(st.headers, line.c_str());
  }
  st.headers = curl_slist_append(st.headers, "Expect:");
  // libcurl would call a body a form; send no type unless the caller names one.
  if (!has_content_type) st.headers = curl_slist_append(st.headers, "Content-Type:");
  if (!has_accept_encoding && req.method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    st.transparent_gzip = true;
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, st.headers);
}

// How a transfer ended: libcurl's result, or the reason we stopped it ourselves.
struct TransferEnd {
  CURLcode result = CURLE_OK;
  absl::StatusCode abort_code = absl::StatusCode::kOk;
  std::string abort_reason;  // empty unless we stopped the transfer
  bool deadline_fired = false;

  void Abort(absl::StatusCode code, std::string reason) {
    abort_code = code;
    abort_reason = std::move(reason);
  }
};

// The client time-out's text, by whether the headers had arrived.
std::string ClientTimeoutReason(bool headers_done) {
  return headers_done ? "context deadline exceeded (Client.Timeout or context "
                        "cancellation while reading body)"
                      : "context deadline exceeded (Client.Timeout exceeded while "
                        "awaiting headers)";
}

// Checks the request's deadline, cancellation, the response-header and the TLS handshake
// time-outs at `now`. Returns false when the transfer must stop (the reason is in `end`);
// otherwise lowers `next` to the earliest time-out still pending.
bool CheckTimeouts(RequestState& st, bool https, absl::Time now, absl::Time* next,
                   TransferEnd& end) {
  HttpRequest& req = *st.req;
  const TransportOptions& options = *st.options;
  if (!end.deadline_fired && now >= req.deadline) {
    end.deadline_fired = true;
    if (req.on_deadline) req.on_deadline();
    req.ctx->Cancel();
  }
  if (req.ctx->Cancelled()) {
    if (end.deadline_fired) {
      end.Abort(absl::StatusCode::kDeadlineExceeded, ClientTimeoutReason(st.headers_done));
    } else {
      end.Abort(absl::StatusCode::kCancelled, "context canceled");
    }
    return false;
  }
  // The request counts as written once the body is done and libcurl started sending.
  if (st.body_done && st.written_at == absl::InfiniteFuture()) {
    curl_off_t pre = 0;
    curl_easy_getinfo(st.easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre > 0) st.written_at = now;
  }
  *next = req.deadline;
  if (!st.headers_started && st.written_at != absl::InfiniteFuture()) {
    absl::Time header_deadline = st.written_at + options.response_header_timeout;
    if (now >= header_deadline) {
      end.Abort(absl::StatusCode::kDeadlineExceeded, "net/http: timeout awaiting response headers");
      return false;
    }
    *next = std::min(*next, header_deadline);
  }
  if (https && st.conn_made != absl::InfiniteFuture() && !st.headers_started) {
    curl_off_t app = 0;
    curl_easy_getinfo(st.easy, CURLINFO_APPCONNECT_TIME_T, &app);
    if (app == 0) {
      absl::Time tls_deadline = st.conn_made + options.tls_handshake_timeout;
      if (now >= tls_deadline) {
        end.Abort(absl::StatusCode::kDeadlineExceeded, "net/http: TLS handshake timeout");
        return false;
      }
      *next = std::min(*next, tls_deadline);
    }
  }
  return true;
}

// Drives the transfer here, so that cancellation and our time-outs can stop it.
TransferEnd RunTransfer(RequestState& st, bool https) {
  HttpRequest& req = *st.req;
  TransferEnd end;
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, st.easy);
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued;
    bool done = false;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        end.result = m->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // The pump of the connection in use (a reused one, or a new one after a retry).
    curl_socket_t active = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(st.easy, CURLINFO_ACTIVESOCKET, &active) == CURLE_OK &&
        active != CURL_SOCKET_BAD && active != st.active_fd) {
      st.active_fd = active;
      st.pump = st.impl->pumps.Find(active);
    }
    absl::Time now = absl::Now();
    absl::Time next;
    if (!CheckTimeouts(st, https, now, &next, end)) break;
    int64_t wait_ms = 1000;
    if (next != absl::InfiniteFuture()) {
      wait_ms = std::clamp<int64_t>(absl::ToInt64Milliseconds(next - now) + 1, 0, 1000);
    }
    curl_waitfd extra{req.ctx->wake_fd(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi, &extra, 1, static_cast<int>(wait_ms), nullptr);
  }
  // A set-up that ended at the request's deadline (a dial or a proxy handshake cut short
  // by it) failed because of the client's time-out, as a transfer stopped by it does.
  if (end.abort_reason.empty() && end.result != CURLE_OK && !end.deadline_fired &&
      absl::Now() >= req.deadline) {
    if (req.on_deadline) req.on_deadline();
    req.ctx->Cancel();
    end.Abort(absl::StatusCode::kDeadlineExceeded, ClientTimeoutReason(st.headers_done));
  }
  curl_multi_remove_handle(multi, st.easy);
  curl_multi_cleanup(multi);
  return end;
}

// The failure of a transfer, in the order of what happened first; OK when it succeeded.
absl::Status RankFailure(const RequestState& st, const TransferEnd& end) {
  if (!end.abort_reason.empty()) return absl::Status(end.abort_code, end.abort_reason);
  if (end.result == CURLE_OK) return absl::OkStatus();
  absl::Status pump_error = st.pump ? st.pump->error() : absl::OkStatus();
  if (st.body_too_large) {
    return absl::ResourceExhaustedError(
        absl::StrFormat("http: response body larger than %d bytes", st.req->max_response_body));
  }
  if (!st.dial_error.ok()) return st.dial_error;
  if (!pump_error.ok()) return pump_error;
  if (!st.upload_error.ok()) return st.upload_error;
  if (end.result == CURLE_PARTIAL_FILE) return absl::OutOfRangeError("unexpected EOF");
  std::string why = st.errbuf[0] ? st.errbuf : curl_easy_strerror(end.result);
  return absl::UnavailableError(why);
}

// The response handed to the caller; a failure after the headers is its body error.
HttpResponse FinishResponse(RequestState& st, absl::Status failure) {
  HttpResponse resp = std::move(st.resp);
  resp.body_error = std::move(failure);
  std::string cl = resp.Header("Content-Length");
  int64_t n;
  if (!cl.empty() && absl::SimpleAtoi(cl, &n)) resp.content_length = n;
  if (st.transparent_gzip && absl::EqualsIgnoreCase(resp.Header("Content-Encoding"), "gzip")) {
    resp.content_length = -1;
    std::erase_if(resp.headers, [](const HttpHeader& h) {
      return absl::EqualsIgnoreCase(h.name, "Content-Encoding") ||
             absl::EqualsIgnoreCase(h.name, "Content-Length");
    });
  }
  return resp;
}

}  // namespace

absl::StatusOr<HttpResponse> CurlTransport::RoundTrip(HttpRequest& req) {
  std::string op = MethodOp(req.method);
  auto url_error = [&](absl::string_view why) {
    return absl::StrCat(op, " \"", RedactUrlPassword(req.url), "\": ", why);
  };
  auto url = ParseUrl(req.url);
  if (!url.ok()) return absl::InvalidArgumentError(url_error(url.status().message()));
  if (url->scheme != "http" && url->scheme != "https") {
    return absl::InvalidArgumentError(
        url_error(absl::StrCat("unsupported protocol scheme \"", url->scheme, "\"")));
  }
  if (url->host.empty())
    return absl::InvalidArgumentError(url_error("http: no Host in request URL"));
  if (!req.ctx) req.ctx = std::make_shared<Context>(req.deadline);

  RequestState st;
  st.transport = this;
  st.options = &options_;
  st.impl = impl_.get();
  st.req = &req;
  DialTarget target = ChooseDialTarget(options_, *url, st);
  st.easy = TakeEasy(*impl_);
  SetUpConnection(st, *url, target, &embedded_roots_);
  SetUpMessage(st);
  TransferEnd end = RunTransfer(st, url->scheme == "https");
  curl_slist_free_all(st.headers);
  curl_slist_free_all(st.resolve);
  ReturnEasy(*impl_, st.easy);

  absl::Status failure = RankFailure(st, end);
  if (!failure.ok() && !st.headers_done) {
    if (target.http_proxy && !st.dial_error.ok()) {
      failure = absl::Status(failure.code(), absl::StrCat("proxyconnect tcp: ", failure.message()));
    }
    return absl::Status(failure.code(), url_error(failure.message()));
  }
  return FinishResponse(st, std::move(failure));
}

// ---------------------------------------------------------------------------------------

namespace {
std::shared_mutex dump_mu;
bool dump_on_cancel = false;
}  // namespace

void SetStackDumpOnCancel(bool on) {
  std::unique_lock<std::shared_mutex> l(dump_mu);
  dump_on_cancel = on;
}

void DumpStack() {
  {
    std::shared_lock<std::shared_mutex> l(dump_mu);
    if (!dump_on_cancel) return;
  }
  std::string dump = platform::AllThreadStacks();
  if (dump.empty()) {
    Warnf("Error writing stackTrace: %s", "no thread could be listed");
    return;
  }
  std::string hex;
  hex.reserve(dump.size() * 2);
  for (unsigned char c : dump) absl::StrAppend(&hex, absl::Hex(c, absl::kZeroPad2));
  Infof("%s", hex);
}

void LogTransport::CancelRequest(HttpRequest& req) {
  std::string uri = "/";
  if (auto u = ParseUrl(req.url); u.ok()) {
    uri = u->path.empty() ? "/" : u->path;
    if (!u->raw_query.empty()) absl::StrAppend(&uri, "?", u->raw_query);
  }
  Warnf("Cancelling request with uri %s", Quote(uri));
  absl::Time start = absl::Now();
  chan::Signal done;
  std::thread timer([&done, after = dump_after_] {
    if (!done.WaitFor(absl::ToChronoNanoseconds(after))) DumpStack();
  });
  inner_->CancelRequest(req);
  done.Fire();
  timer.join();
  Warnf("Request with uri %s successfully cancelled after %s", Quote(uri),
        FormatDuration(absl::Now() - start));
}

HttpResult HttpClient::Do(HttpRequest& req) {
  HttpResult out;
  if (timeout_ > absl::ZeroDuration()) req.deadline = absl::Now() + timeout_;
  if (!req.ctx) req.ctx = std::make_shared<Context>(req.deadline);
  RoundTripper* t = transport_.get();
  req.on_deadline = [t, &req] { t->CancelRequest(req); };
  auto r = transport_->RoundTrip(req);
  req.on_deadline = nullptr;
  if (!r.ok()) {
    out.status = r.status();
    return out;
  }
  out.response = std::move(*r);
  int code = out.response->status_code;
  bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (redirect && refuse_redirects_ && !out.response->Header("Location").empty()) {
    out.status = absl::FailedPreconditionError(
        absl::StrCat(MethodOp(req.method), " \"", RedactUrlPassword(req.url),
                     "\": api-client does not follow HTTP redirects"));
  }
  return out;
}

}  // namespace rz::net
