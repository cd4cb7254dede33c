/*
 * Opens TCP connections under a connect deadline and, when a read/write time-out is set, wraps
 * them so that a stalled read or write closes them. Dial resolves the address, tries the results
 * through ConnectOne until one connects, and hands the socket to a TcpConn, which a TimeoutConn
 * may then own. The wrapper raises the shared open count when made, and its atomic closed flag
 * lets only the first close or time-out lower it. A mutex guards the replaceable direct dialer.
 */
#include "net/dial.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"
#include "core/uptime/uptime.h"
#include "net/addr.h"
#include "net/net_log.h"
#include "platform/hostport.h"

namespace rz::net {
namespace {

std::atomic<int64_t> rw_timeout_ns{0};
std::atomic<uint32_t> conn_counter{0};
std::atomic<uint32_t> open_conns{0};

uint32_t DefaultUptime() { return uptime::GetUptimeSeconds(); }
std::atomic<UptimeFn> uptime_fn{&DefaultUptime};

std::mutex direct_mu;
// Callers must hold direct_mu, since the reference is to the shared slot itself. First use fills
// it with a default dialer; it is never deleted, so it outlasts static destruction.
std::shared_ptr<Dialer>& DirectSlot() {
  static auto* d = new std::shared_ptr<Dialer>(GetDialer());
  return *d;
}

// Errors of one dial attempt; `timed_out` and `cancelled` tell the kind.
absl::Status DialError(absl::string_view network, absl::string_view addr, absl::string_view why) {
  return absl::UnavailableError(absl::StrCat("dial ", network, " ", addr, ": ", why));
}

// Connects one socket to `ai` before `deadline`, watching `ctx`.
absl::StatusOr<platform::UniqueFd> ConnectOne(const addrinfo* ai, Context* ctx, absl::Time deadline,
                                              absl::string_view network, absl::Duration keepalive) {
  std::string addr_text = SockAddrText(ai->ai_addr);
  // Non-blocking, so connect returns at once and the wait happens in poll, where the deadline and
  // the context can end it.
  platform::UniqueFd owned(
      socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  const int fd = owned.get();
  if (!owned) return DialError(network, addr_text, absl::StrCat("socket: ", strerror(errno)));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keepalive > absl::ZeroDuration()) {
    // Rounded up because the options take whole seconds and reject zero: a 1 s connect time-out
    // gives 0.75 s here and so 1, and 30 s gives 22.5 and so 23.
    int secs = static_cast<int>(std::ceil(absl::ToDoubleSeconds(keepalive)));
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (r != 0 && errno != EINPROGRESS) {
    int e = errno;
    return DialError(network, addr_text, absl::StrCat("connect: ", strerror(e)));
  }
  if (r != 0) {
    for (;;) {
      absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) {
        return absl::DeadlineExceededError(
            absl::StrCat("dial ", network, " ", addr_text, ": i/o timeout"));
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {ctx ? ctx->wake_fd() : -1, POLLIN, 0}};
      // Adding just under a millisecond rounds the wait up: 0.4 ms left becomes 1 ms. Plain
      // truncation would give 0 and spin through poll until the deadline.
      int64_t ms = absl::ToInt64Milliseconds(left + absl::Nanoseconds(999999));
      int n = poll(p, 2, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
      if (n < 0 && errno == EINTR) continue;
      // Tested before the socket, so a cancelled dial fails even when the connection completed in
      // the same wake-up.
      if (ctx && ctx->Cancelled()) {
        return absl::CancelledError(
            absl::StrCat("dial ", network, " ", addr_text, ": operation was canceled"));
      }
      if (n > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
    }
    // Readiness only says that the attempt has ended; SO_ERROR tells whether it succeeded, with 0
    // for a connected socket.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return DialError(network, addr_text, absl::StrCat("connect: ", strerror(err)));
    }
  }
  return owned;
}

// Go-style local time stamp: 20250131235959.5 (fraction up to two digits, zeros dropped).
std::string DialStamp(absl::Time t) {
  std::string s = absl::FormatTime("%Y%m%d%H%M%S", t, absl::LocalTimeZone());
  // The double modulo keeps the fraction non-negative for times before 1970. Hundredths are cut,
  // not rounded: 537 ms gives 53, and 50 ms gives 5, which the padding below turns into ".05" and
  // not ".5".
  int64_t centis = (absl::ToUnixNanos(t) % 1000000000 + 1000000000) % 1000000000 / 10000000;
  if (centis != 0) {
    std::string frac = absl::StrFormat("%02d", centis);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    absl::StrAppend(&s, ".", frac);
  }
  return s;
}

}  // namespace

void SetConnRWTimeout(absl::Duration d) { rw_timeout_ns.store(absl::ToInt64Nanoseconds(d)); }
absl::Duration ConnRWTimeout() { return absl::Nanoseconds(rw_timeout_ns.load()); }
uint32_t ConnCount() { return conn_counter.load(); }
uint32_t OpenConnCount() { return open_conns.load(); }
void SetUptimeSource(UptimeFn fn) { uptime_fn.store(fn ? fn : &DefaultUptime); }

std::string ConnHead(uint32_t id, absl::Time dialled, absl::string_view address,
                     absl::Duration rw_timeout) {
  return absl::StrFormat("{conn:%d (%s) addr:%s tout:%s}", id, DialStamp(dialled), address,
                         FormatDuration(rw_timeout));
}

absl::StatusOr<std::unique_ptr<Conn>> Dial(Context* ctx, absl::string_view network,
                                           absl::string_view address,
                                           absl::Duration connect_timeout,
                                           absl::Duration rw_timeout) {
  absl::Time started = absl::Now();
  // Every failing exit below goes through here, so each failed dial leaves one debug line; its
  // first field tells whether a context was given.
  auto fail = [&](absl::Status s) -> absl::StatusOr<std::unique_ptr<Conn>> {
    Debugf("Dial(%s, %s, %s, %s, %s) failed: %s", ctx ? "true" : "false", network, address,
           FormatDuration(connect_timeout), FormatDuration(rw_timeout), s.message());
    return s;
  };
  std::optional<int> family =
      platform::NetworkFamily(std::string_view(network.data(), network.size()), "tcp");
  if (!family) {
    return fail(absl::InvalidArgumentError(
        absl::StrCat("dial ", network, " ", address, ": unknown network ", network)));
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) {
    return fail(absl::InvalidArgumentError(
        absl::StrCat("dial ", network, " ", address, ": ", hp.status().message())));
  }
  addrinfo hints{};
  hints.ai_family = *family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  // An empty host becomes a null node, which getaddrinfo resolves to loopback because AI_PASSIVE
  // is not set.
  const char* node = hp->host.empty() ? nullptr : hp->host.c_str();
  int gai = getaddrinfo(node, hp->port.c_str(), &hints, &res);
  if (gai != 0) {
    hints.ai_flags = 0;  // loopback-only hosts have no configured address
    gai = getaddrinfo(node, hp->port.c_str(), &hints, &res);
  }
  if (gai != 0) {
    std::string why = (gai == EAI_NONAME || gai == EAI_NODATA) ? "no such host" : gai_strerror(gai);
    if (gai == EAI_SERVICE) {
      return fail(DialError(network, address, absl::StrCat("unknown port ", hp->port)));
    }
    return fail(
        absl::UnavailableError(absl::StrCat("dial ", network, ": lookup ", hp->host, ": ", why)));
  }
  // Counted from before the lookup, so time spent resolving names uses up part of connect_timeout.
  // The context can only shorten the deadline.
  absl::Time deadline = started + connect_timeout;
  if (ctx && ctx->deadline() < deadline) deadline = ctx->deadline();
  absl::Status last;
  platform::UniqueFd fd;
  // All addresses share one deadline. A refused one moves on to the next, while a time-out or
  // cancellation would end the remaining attempts too and so stops the loop. The caller sees the
  // last error.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto r = ConnectOne(ai, ctx, deadline, network, connect_timeout * 3 / 4);
    if (r.ok()) {
      fd = *std::move(r);
      break;
    }
    last = r.status();
    if (absl::IsDeadlineExceeded(last) || absl::IsCancelled(last)) break;
  }
  freeaddrinfo(res);
  if (!fd) return fail(last);

  auto tcp = std::make_unique<TcpConn>(std::move(fd));
  // Without a usable time-out the plain connection goes out: it takes no id, is not counted as
  // open and logs no dial line.
  if (rw_timeout <= absl::Nanoseconds(1)) return std::unique_ptr<Conn>(std::move(tcp));

  uint32_t id = conn_counter.fetch_add(1) + 1;
  std::string head = ConnHead(id, started, address, rw_timeout);
  tcp->SetLinger(std::max<int>(1, static_cast<int>(absl::ToInt64Seconds(rw_timeout))));
  auto wrapped = std::make_unique<TimeoutConn>(std::move(tcp), head, rw_timeout);
  Debugln(head, "dial;", wrapped->open_at_creation(), "open");
  return std::unique_ptr<Conn>(std::move(wrapped));
}

absl::StatusOr<std::unique_ptr<Conn>> TimeoutCapableDialer::Dial(absl::string_view network,
                                                                 absl::string_view address) {
  return net::Dial(nullptr, network, address, dial_timeout_, ConnRWTimeout());
}

absl::StatusOr<std::unique_ptr<Conn>> TimeoutCapableDialer::DialContext(Context* ctx,
                                                                        absl::string_view network,
                                                                        absl::string_view address) {
  return net::Dial(ctx, network, address, dial_timeout_, ConnRWTimeout());
}

std::unique_ptr<TimeoutCapableDialer> GetDialer() {
  return std::make_unique<TimeoutCapableDialer>(kConnectTimeout);
}

Dialer* DirectDialer() {
  std::lock_guard<std::mutex> l(direct_mu);
  // The raw pointer is used after the lock is released, which holds only because SetDirectDialer
  // keeps each dialer it replaces.
  return DirectSlot().get();
}

void SetDirectDialer(std::shared_ptr<Dialer> d) {
  // Dialers handed out earlier may still be in use by proxy dialers: keep every one.
  static auto* keep = new std::vector<std::shared_ptr<Dialer>>();
  std::lock_guard<std::mutex> l(direct_mu);
  keep->push_back(DirectSlot());
  DirectSlot() = std::move(d);
}

TimeoutConn::TimeoutConn(std::unique_ptr<Conn> inner, std::string head, absl::Duration rw)
    : inner_(std::move(inner)), head_(std::move(head)), rw_timeout_(rw) {
  open_at_creation_ = open_conns.fetch_add(1) + 1;
}

TimeoutConn::~TimeoutConn() {
  if (closed_.load() == 0) (void)Close();
}

// The deadline moves only when the uptime second differs from the remembered one. That value
// starts at 0 and uptime at 1, so the first read arms it; later reads in the same second run under
// the deadline already set.
absl::StatusOr<size_t> TimeoutConn::Read(char* buf, size_t len) {
  uint32_t u = uptime_fn.load()();
  if (u != uptime_on_rd_deadline_) {
    uptime_on_rd_deadline_ = u;
    (void)inner_->SetReadDeadline(absl::Now() + rw_timeout_);
  }
  auto r = inner_->Read(buf, len);
  if (!r.ok()) HandleError(r.status(), "read");
  return r;
}

absl::StatusOr<size_t> TimeoutConn::Write(absl::string_view data) {
  uint32_t u = uptime_fn.load()();
  if (u != uptime_on_wr_deadline_) {
    uptime_on_wr_deadline_ = u;
    (void)inner_->SetWriteDeadline(absl::Now() + rw_timeout_);
  }
  auto r = inner_->Write(data);
  if (!r.ok()) HandleError(r.status(), "write");
  return r;
}

// Errors other than time-outs leave the connection open and counted until Close or the destructor.
// When a read and a write time out together, the exchange lets one thread win: it lowers the count
// and closes, the other only logs.
void TimeoutConn::HandleError(const absl::Status& err, absl::string_view op) {
  if (!IsTimeout(err)) return;
  if (closed_.exchange(1) == 1) {
    Infoln(head_, op, "timeout");
    return;
  }
  uint32_t open = open_conns.fetch_sub(1) - 1;
  Infoln(head_, op, "timeout, closing;", open, "open");
  (void)inner_->Close();
}

// Shares the flag with HandleError, so the count drops once however often either runs. The inner
// Close is called every time and its status returned, even after a time-out has closed the
// connection.
absl::Status TimeoutConn::Close() {
  if (closed_.exchange(1) == 0) {
    uint32_t open = open_conns.fetch_sub(1) - 1;
    Debugln(head_, "close;", open, "open");
  }
  return inner_->Close();
}

}  // namespace rz::net
