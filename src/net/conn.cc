/*
 * Implements TCP connections with deadlines on non-blocking sockets, along with the cancellation
 * context and the error texts. Read and Write try the system call first and enter WaitFd only when
 * the socket would block, then try again. Closing sets a flag and shuts the socket down, which
 * wakes a waiting thread; the flag then decides which error that thread reports. Failures pass
 * through ConnOpError, except the end of the stream, which stays a bare "EOF" so that IsEof can
 * recognize it.
 */
#include "net/conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace rz::net {

bool IsTimeout(const absl::Status& s) {
  return absl::IsDeadlineExceeded(s) && absl::EndsWith(s.message(), "i/o timeout");
}

bool IsEof(const absl::Status& s) { return absl::IsOutOfRange(s) && s.message() == "EOF"; }

Context::Context(absl::Time deadline)
    : deadline_(deadline), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Context::~Context() = default;

void Context::Cancel() {
  // Only the first call writes to the eventfd; nothing here reads it back, so it stays readable
  // for every poller.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  if (wake_fd_) (void)!write(wake_fd_.get(), &one, sizeof one);
}

absl::Status ReadFull(Conn& conn, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = conn.Read(buf + got, len - got);
    if (!n.ok()) {
      // A stream cut off midway gets a text that IsEof does not match, so callers can tell it from
      // a clean end before the first byte.
      if (IsEof(n.status()) && got > 0) return absl::OutOfRangeError("unexpected EOF");
      return n.status();
    }
    got += *n;
  }
  return absl::OkStatus();
}

std::string SockAddrText(const struct sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return absl::StrCat(ip, ":", ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return absl::StrCat("[", ip, "]:", ntohs(in6->sin6_port));
  }
  return "";
}

namespace {

constexpr int64_t kNoDeadline = INT64_MAX;

int64_t DeadlineNanos(absl::Time t) {
  return t == absl::InfiniteFuture() ? kNoDeadline : absl::ToUnixNanos(t);
}

// Waits until `fd` is ready for `events` or the deadline (Unix nanoseconds) passes.
// Returns 0 when ready, kDeadlinePassed on time-out, or an errno.
int WaitFd(int fd, short events, const std::atomic<int64_t>& deadline_ns) {
  for (;;) {
    // Reloaded on each pass, so a deadline changed in the meantime counts after an interrupted or
    // expired poll.
    int64_t dl = deadline_ns.load(std::memory_order_relaxed);
    int timeout_ms = -1;
    if (dl != kNoDeadline) {
      int64_t left = dl - absl::ToUnixNanos(absl::Now());
      if (left <= 0) return kDeadlinePassed;
      // Rounds up to whole milliseconds: 1 ns left waits 1 ms, where rounding down would give 0
      // and spin until the deadline. Longer waits are capped at INT_MAX and continued by the loop.
      timeout_ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Any event counts as ready, including an error or hang-up; the caller's next recv or send
    // reports what happened. A result of 0 loops back to the deadline check.
    if (r > 0) return 0;
  }
}

}  // namespace

TcpConn::TcpConn(platform::UniqueFd fd)
    : fd_(std::move(fd)), read_deadline_ns_(kNoDeadline), write_deadline_ns_(kNoDeadline) {
  // Non-blocking mode makes recv and send return EAGAIN instead of blocking past a deadline.
  int flags = fcntl(fd_.get(), F_GETFL, 0);
  fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // Both addresses are stored as text now, so error messages can still name them after the socket
  // is shut down or released.
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
    local_ = SockAddrText(reinterpret_cast<sockaddr*>(&ss));
  }
  sl = sizeof ss;
  if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
    remote_ = SockAddrText(reinterpret_cast<sockaddr*>(&ss));
  }
}

TcpConn::~TcpConn() = default;

absl::Status TcpConn::OpError(absl::string_view op, int err) const {
  return ConnOpError(op, local_, remote_, err, closed_.load());
}

absl::Status ConnOpError(absl::string_view op, absl::string_view local, absl::string_view remote,
                         int err, bool closed) {
  std::string head = absl::StrCat(op, " tcp ", local, "->", remote, ": ");
  // Only our own deadline reads "i/o timeout". A kernel ETIMEDOUT (keep-alive probes or
  // retransmissions unanswered) is a dead peer, not a slow one, and keeps its own text.
  if (err == kDeadlinePassed) return absl::DeadlineExceededError(absl::StrCat(head, "i/o timeout"));
  // The flag takes precedence over errno, so the EBADF passed by Read and Write after a close
  // never reaches the text. A passed deadline is tested earlier and wins over both.
  if (closed) return absl::CancelledError(absl::StrCat(head, "use of closed network connection"));
  return absl::UnavailableError(absl::StrCat(head, strerror(err)));
}

absl::StatusOr<size_t> TcpConn::Read(char* buf, size_t len) {
  if (len == 0) return 0;
  for (;;) {
    if (closed_.load()) return OpError("read", EBADF);
    ssize_t n = recv(fd_.get(), buf, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // Our own shutdown also makes recv return 0; the flag separates that from the peer ending
      // the stream.
      if (closed_.load()) return OpError("read", EBADF);
      return absl::OutOfRangeError("EOF");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("read", errno);
    int w = WaitFd(fd_.get(), POLLIN, read_deadline_ns_);
    if (w != 0) return OpError("read", w);
  }
}

absl::StatusOr<size_t> TcpConn::Write(absl::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return OpError("write", EBADF);
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("write", errno);
    int w = WaitFd(fd_.get(), POLLOUT, write_deadline_ns_);
    // Bytes already sent are not reported on failure, so the caller cannot tell how much of the
    // data went out.
    if (w != 0) return OpError("write", w);
  }
  return done;
}

absl::Status TcpConn::Close() {
  if (closed_.exchange(true)) return absl::OkStatus();
  // Shutdown rather than close keeps the descriptor number reserved while another thread may still
  // be using it; fd_ closes it on destruction.
  if (fd_) shutdown(fd_.get(), SHUT_RDWR);
  return absl::OkStatus();
}

absl::Status TcpConn::SetDeadline(absl::Time t) {
  read_deadline_ns_ = DeadlineNanos(t);
  write_deadline_ns_ = DeadlineNanos(t);
  return absl::OkStatus();
}
absl::Status TcpConn::SetReadDeadline(absl::Time t) {
  read_deadline_ns_ = DeadlineNanos(t);
  return absl::OkStatus();
}
absl::Status TcpConn::SetWriteDeadline(absl::Time t) {
  write_deadline_ns_ = DeadlineNanos(t);
  return absl::OkStatus();
}

int TcpConn::ReleaseFd() {
  // With the flag set, later reads and writes fail as closed and Close does nothing, so the socket
  // now owned by the caller is not shut down. It is still in non-blocking mode.
  closed_ = true;
  return fd_.release();
}

void TcpConn::SetLinger(int seconds) {
  // The 1 switches lingering on; with 0 seconds, closing the socket discards unsent data and
  // resets the connection.
  linger l{1, seconds};
  setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace rz::net
