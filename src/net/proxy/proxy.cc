/*
 * Opens connections through a SOCKS5 proxy and decides, per destination and from URLs or the
 * environment, when to use one. Socks5::DialContext connects to the proxy through the forward
 * dialer, then runs Handshake on that connection while a SetupGuard thread enforces the deadline
 * and cancellation by closing it. PerHost sits in front of such a dialer and sends listed
 * destinations to a bypass dialer instead. FromEnvironment builds the whole chain by way of
 * FromURL. Forward and bypass dialers are borrowed pointers, so whoever builds a chain must keep
 * them alive.
 */
#include "net/proxy/proxy.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "platform/fd.h"

namespace rz::net::proxy {

// The empty text at index 0 is what Handshake takes as success, so each failure needs a non-empty
// one. Code 5 gives "connection refused"; 9 or a negative code gives "unknown error".
absl::string_view ReplyText(int code) {
  static constexpr absl::string_view kTexts[] = {"",
                                                 "general failure",
                                                 "connection forbidden",
                                                 "network unreachable",
                                                 "host unreachable",
                                                 "connection refused",
                                                 "TTL expired",
                                                 "command not supported",
                                                 "address type not supported"};
  if (code >= 0 && code < 9) return kTexts[code];
  return "unknown error";
}

// Without credentials user_ stays empty, and Handshake then offers only the method without
// authentication.
Socks5::Socks5(std::string network, std::string addr, std::optional<Auth> auth, Dialer* forward)
    : network_(std::move(network)), addr_(std::move(addr)), forward_(forward) {
  if (auth) {
    user_ = auth->user;
    password_ = auth->password;
  }
}

std::unique_ptr<Socks5> SOCKS5(absl::string_view network, absl::string_view address,
                               std::optional<Auth> auth, Dialer* forward) {
  return std::make_unique<Socks5>(std::string(network), std::string(address), std::move(auth),
                                  forward);
}

// Watches one connection set-up from a thread of its own: when the set-up runs past its
// deadline or its context is cancelled, closes the connection, which wakes the blocked
// read or write of the dialling thread. Any Conn can be closed from another thread, also a
// wrapped one whose deadline setters do nothing.
class Socks5::SetupGuard {
 public:
  SetupGuard(Conn& conn, net::Context* ctx, absl::Time deadline)
      : conn_(conn), done_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // poll skips an entry whose descriptor is negative, so without a context only the deadline and
    // done_ can end the watch.
    int wake = ctx ? ctx->wake_fd() : -1;
    // Started in the body, when done_ and fired_ are already initialised, since Watch uses both at
    // once.
    watcher_ = std::thread([this, wake, deadline] { Watch(wake, deadline); });
  }
  // Destroying a std::thread that is still joinable terminates the process, so each way out of the
  // scope has to pass through Stop.
  ~SetupGuard() { Stop(); }
  SetupGuard(const SetupGuard&) = delete;
  SetupGuard& operator=(const SetupGuard&) = delete;

  // Ends the watch; after it, fired() no longer changes.
  void Stop() {
    // Makes a second call harmless: DialContext stops the guard itself and the destructor does so
    // again.
    if (!watcher_.joinable()) return;
    // An eventfd takes writes of eight bytes; the non-zero count makes done_ readable and wakes
    // poll.
    uint64_t one = 1;
    (void)!write(done_.get(), &one, sizeof one);
    // Once joined, the watcher can no longer close the connection, which may by then be on its way
    // to the caller as a tunnel.
    watcher_.join();
  }
  // The error a step of the set-up met once the guard closed the connection; OK while it
  // has not.
  absl::Status Reason() const {
    switch (fired_.load()) {
      case Fired::kDeadline:
        return absl::DeadlineExceededError("i/o timeout");
      case Fired::kCancelled:
        return absl::CancelledError("operation was canceled");
      case Fired::kNo:
        break;
    }
    return absl::OkStatus();
  }

 private:
  enum class Fired { kNo, kDeadline, kCancelled };

  // Runs on the watcher thread until done_ is signalled or the guard fires. A poll that merely
  // times out goes round again, and the check of the time left at the top decides whether the
  // deadline has really passed.
  void Watch(int wake, absl::Time deadline) {
    for (;;) {
      pollfd p[2] = {{done_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      int timeout_ms = -1;
      if (deadline != absl::InfiniteFuture()) {
        absl::Duration left = deadline - absl::Now();
        if (left <= absl::ZeroDuration()) return Fire(Fired::kDeadline);
        // Rounds up to whole milliseconds: 0.4 ms left becomes 1, where truncation would give 0
        // and make the loop spin until the deadline. Waits beyond INT_MAX milliseconds are cut
        // short and resumed by the next round.
        timeout_ms = static_cast<int>(std::min<int64_t>(
            absl::ToInt64Milliseconds(left + absl::Nanoseconds(999999)), INT_MAX));
      }
      int n = poll(p, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      // Tested before the wake descriptor, so a set-up that has finished is not reported as
      // cancelled when both are ready.
      if (n > 0 && p[0].revents != 0) return;
      if (n > 0 && p[1].revents != 0) return Fire(Fired::kCancelled);
    }
  }
  void Fire(Fired why) {
    // The reason is stored before the close, so that the dialling thread, woken by the close,
    // already finds it in Reason.
    fired_.store(why);
    (void)conn_.Close();
  }

  Conn& conn_;
  platform::UniqueFd done_;
  std::atomic<Fired> fired_{Fired::kNo};
  std::thread watcher_;
};

absl::StatusOr<std::unique_ptr<Conn>> Socks5::Dial(absl::string_view network,
                                                   absl::string_view address) {
  return DialContext(nullptr, network, address);
}

absl::StatusOr<std::unique_ptr<Conn>> Socks5::DialContext(net::Context* ctx,
                                                          absl::string_view network,
                                                          absl::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return absl::InvalidArgumentError(
        absl::StrCat("proxy: no support for SOCKS5 proxy connections of type ", network));
  }
  // Taken before the forward dial, so the time spent connecting to the proxy counts against the
  // same limit as the handshake.
  absl::Time deadline = absl::Now() + setup_timeout_;
  if (ctx != nullptr) deadline = std::min(deadline, ctx->deadline());
  // Dials the proxy, not the destination; `address` is used only further down, in the connect
  // request.
  auto conn = forward_->DialContext(ctx, network_, addr_);
  if (!conn.ok()) return conn.status();
  // From here on a connection exists, and each error return has to go through this to close it.
  auto fail = [&](absl::Status s) -> absl::StatusOr<std::unique_ptr<Conn>> {
    (void)(*conn)->Close();
    return s;
  };
  // The destination is examined only after the proxy has been reached, so a malformed address
  // still costs a connection, which fail closes.
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return fail(hp.status());
  // A decimal number, sign allowed: "-1" and "+0" are numbers out of range, not unreadable.
  int64_t port;
  if (!absl::SimpleAtoi(hp->port, &port)) {
    return fail(
        absl::InvalidArgumentError(absl::StrCat("proxy: failed to parse port number: ", hp->port)));
  }
  if (port < 1 || port > 0xffff) {
    return fail(
        absl::InvalidArgumentError(absl::StrCat("proxy: port number out of range: ", hp->port)));
  }
  // Declared after conn and therefore destroyed before it, so the watcher never outlives the
  // connection it refers to.
  SetupGuard guard(**conn, ctx, deadline);
  absl::Status s = Handshake(**conn, hp->host, static_cast<int>(port), guard);
  // Must come before Reason is consulted: only after the join is the answer final. Otherwise the
  // guard could fire between the check and the return, and the caller would get a closed tunnel.
  guard.Stop();
  if (s.ok() && !guard.Reason().ok()) {
    // The guard closed the connection just as the handshake ended.
    s = absl::Status(guard.Reason().code(), absl::StrCat("proxy: SOCKS5 proxy at ", addr_, ": ",
                                                         guard.Reason().message()));
  }
  if (!s.ok()) return fail(s);
  return std::move(*conn);
}

// The exchange, after the connection to the proxy is made:
//
//   greeting    05 nmethods methods...        -> 05 method
//   auth (02)   01 ulen user plen password    -> 01 status (0 = success)
//   connect     05 01 00 atyp addr port(2)    -> 05 rep 00 atyp bound-addr port(2)
//   atyp        01: 4 bytes; 04: 16 bytes; 03: one length byte, then the name
absl::Status Socks5::Handshake(Conn& conn, absl::string_view host, int port,
                               const SetupGuard& guard) {
  // Keeps the status code and wraps the message with the step and the proxy address, so callers
  // can still tell a time-out from other failures by code.
  auto io_error = [&](absl::string_view what, absl::Status err) {
    // A read or write woken by the guard reports why the guard closed the connection.
    if (absl::Status why = guard.Reason(); !why.ok()) err = why;
    return absl::Status(err.code(), absl::StrCat("proxy: failed to ", what, " SOCKS5 proxy at ",
                                                 addr_, ": ", err.message()));
  };
  std::string buf;
  buf.reserve(32 + host.size());
  buf.push_back(5);
  // Each length travels in one byte, so 255 is the longest that fits. With a user of 300
  // characters the password method is simply not offered.
  if (!user_.empty() && user_.size() < 256 && password_.size() < 256) {
    // The length is given explicitly because the literal contains a zero byte, at which a plain
    // append would stop. The bytes offer two methods, 0 (none) and 2 (username and password).
    buf.append("\x02\x00\x02", 3);
  } else {
    buf.append("\x01\x00", 2);
  }
  if (auto w = conn.Write(buf); !w.ok()) return io_error("write greeting to", w.status());
  char reply[4];
  if (auto r = net::ReadFull(conn, reply, 2); !r.ok()) {
    return io_error("read greeting from", r);
  }
  if (reply[0] != 5) {
    return absl::UnavailableError(absl::StrCat("proxy: SOCKS5 proxy at ", addr_,
                                               " has unexpected version ",
                                               static_cast<unsigned char>(reply[0])));
  }
  // Where char is signed, a plain reply[1] would be -1 here and never equal 0xff, hence the cast.
  if (static_cast<unsigned char>(reply[1]) == 0xff) {
    return absl::PermissionDeniedError(
        absl::StrCat("proxy: SOCKS5 proxy at ", addr_, " requires authentication"));
  }
  if (reply[1] == 2) {
    buf.clear();
    buf.push_back(1);
    buf.push_back(static_cast<char>(user_.size()));
    buf.append(user_);
    buf.push_back(static_cast<char>(password_.size()));
    buf.append(password_);
    if (auto w = conn.Write(buf); !w.ok()) {
      return io_error("write authentication request to", w.status());
    }
    if (auto r = net::ReadFull(conn, reply, 2); !r.ok()) {
      return io_error("read authentication reply from", r);
    }
    if (reply[1] != 0) {
      return absl::PermissionDeniedError(
          absl::StrCat("proxy: SOCKS5 proxy at ", addr_, " rejected username/password"));
    }
  }
  // Replaces whatever the earlier messages left in the buffer.
  buf.assign("\x05\x01\x00", 3);
  // A literal address is sent in binary form; anything that does not parse as one is sent as a
  // name for the proxy to resolve.
  if (auto ip = net::ParseIP(host)) {
    if (ip->Is4()) {
      buf.push_back(1);
      // The four IPv4 bytes are the last of the sixteen the address holds.
      buf.append(reinterpret_cast<const char*>(ip->bytes.data()) + 12, 4);
    } else {
      buf.push_back(4);
      buf.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
    }
  } else {
    // The name is preceded by a single length byte, so a longer one could not be expressed.
    if (host.size() > 255) {
      return absl::InvalidArgumentError(
          absl::StrCat("proxy: destination hostname too long: ", host));
    }
    buf.push_back(3);
    buf.push_back(static_cast<char>(host.size()));
    buf.append(host.data(), host.size());
  }
  // High byte first: port 443 is 0x01bb and goes out as 01 bb.
  buf.push_back(static_cast<char>(port >> 8));
  buf.push_back(static_cast<char>(port & 0xff));
  if (auto w = conn.Write(buf); !w.ok()) return io_error("write connect request to", w.status());
  // Only the fixed part is read, because its fourth byte, the address type, determines how much
  // follows.
  if (auto r = net::ReadFull(conn, reply, 4); !r.ok()) {
    return io_error("read connect reply from", r);
  }
  absl::string_view failure = ReplyText(static_cast<unsigned char>(reply[1]));
  if (!failure.empty()) {
    return absl::UnavailableError(
        absl::StrCat("proxy: SOCKS5 proxy at ", addr_, " failed to connect: ", failure));
  }
  size_t bytes = 0;
  switch (static_cast<unsigned char>(reply[3])) {
    case 1:
      bytes = 4;
      break;
    case 4:
      bytes = 16;
      break;
    case 3: {
      char len;
      if (auto r = net::ReadFull(conn, &len, 1); !r.ok()) {
        return io_error("read domain length from", r);
      }
      // Through unsigned char, so that a length of 200 does not turn negative and then into a huge
      // size_t.
      bytes = static_cast<unsigned char>(len);
      break;
    }
    default:
      return absl::UnavailableError(absl::StrCat("proxy: got unknown address type ",
                                                 static_cast<unsigned char>(reply[3]),
                                                 " from SOCKS5 proxy at ", addr_));
  }
  // The bound address and port are not used, but they must be consumed exactly: a byte left over
  // would appear at the start of the tunnelled stream, and a byte too many would be lost from it.
  // With type 1, the connect reply is 4 + 4 + 2 = 10 bytes.
  std::string bound(bytes, '\0');
  if (auto r = net::ReadFull(conn, bound.data(), bytes); !r.ok()) {
    return io_error("read address from", r);
  }
  if (auto r = net::ReadFull(conn, reply, 2); !r.ok()) return io_error("read port from", r);
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<Conn>> PerHost::Dial(absl::string_view network,
                                                    absl::string_view address) {
  return DialContext(nullptr, network, address);
}

absl::StatusOr<std::unique_ptr<Conn>> PerHost::DialContext(net::Context* ctx,
                                                           absl::string_view network,
                                                           absl::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return hp.status();
  // The split serves only to choose the dialer; the chosen one receives the address unchanged,
  // port included.
  return DialerForRequest(hp->host)->DialContext(ctx, network, address);
}

Dialer* PerHost::DialerForRequest(absl::string_view host) const {
  if (auto ip = net::ParseIP(host)) {
    for (const auto& net : bypass_networks_) {
      if (net.Contains(*ip)) return bypass_;
    }
    for (const auto& b : bypass_ips_) {
      if (b == *ip) return bypass_;
    }
    return def_;
  }
  for (const auto& zone : bypass_zones_) {
    // The stored zone begins with a dot, so ".corp" matches "a.corp" and, through substr(1),
    // "corp" itself, but not "mycorp".
    if (absl::EndsWith(host, zone) || host == absl::string_view(zone).substr(1)) return bypass_;
  }
  for (const auto& h : bypass_hosts_) {
    if (h == host) return bypass_;
  }
  return def_;
}

// The tests run from the most specific form to the least: a slash means a network, then a literal
// address, then "*.", and whatever remains is a host name.
void PerHost::AddFromString(absl::string_view s) {
  for (absl::string_view item : absl::StrSplit(s, ',')) {
    item = absl::StripAsciiWhitespace(item);
    if (item.empty()) continue;
    if (absl::StrContains(item, '/')) {
      if (auto net = net::ParseCIDR(item)) AddNetwork(*net);
      continue;
    }
    if (auto ip = net::ParseIP(item)) {
      AddIP(*ip);
      continue;
    }
    if (absl::StartsWith(item, "*.")) {
      // Drops only the star: "*.corp" is passed on as ".corp".
      AddZone(item.substr(1));
      continue;
    }
    AddHost(item);
  }
}

void PerHost::AddZone(absl::string_view zone) {
  // "corp", ".corp" and "corp." are all stored as ".corp"; DialerForRequest relies on the leading
  // dot.
  absl::ConsumeSuffix(&zone, ".");
  bypass_zones_.push_back(absl::StartsWith(zone, ".") ? std::string(zone)
                                                      : absl::StrCat(".", zone));
}

void PerHost::AddHost(absl::string_view host) {
  absl::ConsumeSuffix(&host, ".");
  bypass_hosts_.emplace_back(host);
}

absl::StatusOr<std::unique_ptr<Dialer>> FromURL(net::Url* url, Dialer* forward) {
  if (url == nullptr || url->scheme.empty() || url->host.empty()) {
    return absl::InvalidArgumentError("proxy: invalid URL");
  }
  std::optional<Auth> auth;
  if (url->has_user) auth = Auth{url->user, url->password};
  std::string port = url->Port();
  if (port.empty()) {
    // "host:" names no port, like "host".
    std::string before = url->host;
    // Avoids a double colon: both "host" and "host:" end up as "host:1080".
    if (absl::EndsWith(url->host, ":")) url->host.pop_back();
    url->host += ":1080";
    // Splitting the completed string catches hosts that only looked usable, such as a bare ":",
    // which leaves an empty name.
    auto hp = net::SplitHostPort(url->host);
    if (!hp.ok() || hp->host.empty()) {
      return absl::InvalidArgumentError(absl::StrCat("proxy: invalid Host ", before));
    }
  } else {
    int p;
    if (!absl::SimpleAtoi(port, &p) || p < 1 || p > 65535) {
      return absl::InvalidArgumentError(absl::StrCat("proxy: invalid port in ", url->host));
    }
  }
  if (url->scheme == "socks5" || url->scheme == "socks") {
    return std::unique_ptr<Dialer>(SOCKS5("tcp", url->host, std::move(auth), forward));
  }
  return absl::InvalidArgumentError(absl::StrCat("proxy: unknown scheme: ", url->scheme));
}

namespace {
// An unset variable and an empty one look the same to the callers.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::unique_ptr<Dialer> FromEnvironmentVariable(const char* name, Dialer* direct) {
  std::string value = Getenv(name);
  if (value.empty()) return nullptr;
  if (!absl::StrContains(value, "://")) value = absl::StrCat("socks://", value);
  auto url = net::ParseUrl(value);
  if (!url.ok()) return nullptr;
  auto proxy = FromURL(&*url, direct);
  if (!proxy.ok()) return nullptr;
  std::string no_proxy = Getenv("NO_PROXY");
  if (no_proxy.empty()) no_proxy = Getenv("no_proxy");
  if (no_proxy.empty()) return std::move(*proxy);
  // PerHost takes the raw pointer first and ownership next; moving the unique_ptr leaves the
  // dialer where it is, so the pointer stays valid. The direct dialer remains borrowed.
  auto per_host = std::make_unique<PerHost>(proxy->get(), direct);
  per_host->Own(std::move(*proxy));
  per_host->AddFromString(no_proxy);
  return per_host;
}

std::unique_ptr<Dialer> FromEnvironment(Dialer* direct) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    // The first variable that gives a usable dialer wins; the later ones are then not read.
    if (auto d = FromEnvironmentVariable(name, direct)) return d;
  }
  return nullptr;
}

}  // namespace rz::net::proxy
