// Stream connections: the `Conn` interface, plain TCP connections with deadlines, and the
// cancellation context that a dial can watch.
//
// Error texts follow the form that callers and operators know from the agent's logs:
//   "dial tcp 127.0.0.1:1: connect: connection refused"
//   "dial tcp 127.0.0.1:9: i/o timeout"
//   "read tcp 127.0.0.1:40000->127.0.0.1:9: i/o timeout"
//   "EOF", "unexpected EOF"
// A time-out is an absl::DeadlineExceededError whose text ends in "i/o timeout"
// (IsTimeout() tells); the end of the stream is an absl::OutOfRangeError "EOF".
#ifndef RZ_NET_CONN_H_
#define RZ_NET_CONN_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "platform/fd.h"

struct sockaddr;

namespace rz::net {

// True when `s` reports a time-out of a dial, read or write ("i/o timeout").
bool IsTimeout(const absl::Status& s);

// True when `s` is the end of the stream.
bool IsEof(const absl::Status& s);

// A cancellation context for dials and requests: a flag that can be set once from any
// thread, a deadline, and a file descriptor that becomes readable once cancelled, so that
// a blocking poll can watch it.
class Context {
 public:
  explicit Context(absl::Time deadline = absl::InfiniteFuture());
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  absl::Time deadline() const { return deadline_; }
  // Readable once Cancel was called.
  int wake_fd() const { return wake_fd_.get(); }

 private:
  std::atomic<bool> cancelled_{false};
  absl::Time deadline_;
  platform::UniqueFd wake_fd_;  // an eventfd; -1 when the system had none to give
};

// A bidirectional byte stream. Read and Write may be called from two different threads at
// once (one reader, one writer); Close may be called from any thread and wakes both.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte; returns the count, or an error ("EOF" at the end).
  virtual absl::StatusOr<size_t> Read(char* buf, size_t len) = 0;
  // Writes all of `data` or fails; returns the count written.
  virtual absl::StatusOr<size_t> Write(absl::string_view data) = 0;
  virtual absl::Status Close() = 0;
  // "ip:port" of the peer and of the local end.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // Deadlines for Read and Write; absl::InfiniteFuture() means none.
  virtual absl::Status SetDeadline(absl::Time t) = 0;
  virtual absl::Status SetReadDeadline(absl::Time t) = 0;
  virtual absl::Status SetWriteDeadline(absl::Time t) = 0;

  // Hands the socket itself to the caller when this is a bare socket connection, which
  // then owns it (and this object is left closed); -1 for connections that need their own
  // Read and Write (wrapped ones, tunnels that carry state).
  virtual int ReleaseFd() { return -1; }
};

// Reads exactly `len` bytes. Fails with "EOF" when the stream ends before the first byte and
// with "unexpected EOF" when it ends later.
absl::Status ReadFull(Conn& conn, char* buf, size_t len);

// A connected TCP socket (non-blocking underneath) with deadlines.
class TcpConn final : public Conn {
 public:
  // Takes ownership of the connected socket `fd`.
  explicit TcpConn(int fd) : TcpConn(platform::UniqueFd(fd)) {}
  explicit TcpConn(platform::UniqueFd fd);
  ~TcpConn() override;

  absl::StatusOr<size_t> Read(char* buf, size_t len) override;
  absl::StatusOr<size_t> Write(absl::string_view data) override;
  // Shuts the socket down (waking a blocked Read or Write); the descriptor itself is
  // released when the object is destroyed.
  absl::Status Close() override;
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  absl::Status SetDeadline(absl::Time t) override;
  absl::Status SetReadDeadline(absl::Time t) override;
  absl::Status SetWriteDeadline(absl::Time t) override;
  int ReleaseFd() override;

  int fd() const { return fd_.get(); }
  // Sets SO_LINGER to `seconds`.
  void SetLinger(int seconds);

 private:
  absl::Status OpError(absl::string_view op, int err) const;

  platform::UniqueFd fd_;
  std::atomic<bool> closed_{false};
  std::string local_, remote_;
  std::atomic<int64_t> read_deadline_ns_;  // absl::ToUnixNanos, INT64_MAX for none
  std::atomic<int64_t> write_deadline_ns_;
};

// What WaitFd-style waits report when a Conn's own deadline passed (no errno has this value).
inline constexpr int kDeadlinePassed = -1;

// The error of a failed read or write ("read tcp L->R: ..."): "i/o timeout" (deadline
// exceeded) only for err == kDeadlinePassed; "use of closed network connection" once the
// connection was closed; otherwise the system's text for errno `err` (ETIMEDOUT reads
// "Connection timed out").
absl::Status ConnOpError(absl::string_view op, absl::string_view local, absl::string_view remote,
                         int err, bool closed);

// Formats a socket address as "ip:port" ("[v6]:port" for IPv6).
std::string SockAddrText(const ::sockaddr* sa);

}  // namespace rz::net

#endif  // RZ_NET_CONN_H_
