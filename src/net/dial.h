// Timed connections: the direct dial with its connect time-out, keep-alive and linger, and
// the wrapper (`toConn`) that closes a connection whose read or write stays blocked longer
// than the process-wide read/write time-out.
#ifndef RZ_NET_DIAL_H_
#define RZ_NET_DIAL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "net/conn.h"

namespace rz::net {

// Dials a network address. Implementations are filled before use and may then dial from
// many threads at once.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `network` is "tcp", "tcp4" or "tcp6"; `address` is "host:port".
  virtual absl::StatusOr<std::unique_ptr<Conn>> Dial(absl::string_view network,
                                                     absl::string_view address) = 0;
  // Dial under `ctx` (may be null): its cancellation and its deadline bound the whole
  // set-up, proxy handshakes included. The transport dials this way for every request.
  // Dialers that cannot watch a context dial as Dial does.
  virtual absl::StatusOr<std::unique_ptr<Conn>> DialContext(Context* ctx, absl::string_view network,
                                                            absl::string_view address) {
    return Dial(network, address);
  }
};

// The connect time-out of every dial (30 s); keep-alive uses three quarters of it.
inline constexpr absl::Duration kConnectTimeout = absl::Seconds(30);

// Stores the read/write time-out for connections dialled from now on (0 switches the
// wrapping off, the default).
void SetConnRWTimeout(absl::Duration d);
absl::Duration ConnRWTimeout();

// The timed dial. `ctx` may be null (no cancellation). Names are resolved here; the
// addresses are tried in order within `connect_timeout`. A failed dial is logged at DEBUG.
// With `rw_timeout` above 1 ns the connection comes back wrapped (TimeoutConn), its
// creation logged as "<head> dial; N open".
absl::StatusOr<std::unique_ptr<Conn>> Dial(Context* ctx, absl::string_view network,
                                           absl::string_view address,
                                           absl::Duration connect_timeout,
                                           absl::Duration rw_timeout);

// The direct dialer: Dial with its own connect time-out and the read/write time-out current
// at each dial.
class TimeoutCapableDialer final : public Dialer {
 public:
  explicit TimeoutCapableDialer(absl::Duration dial_timeout) : dial_timeout_(dial_timeout) {}
  absl::StatusOr<std::unique_ptr<Conn>> Dial(absl::string_view network,
                                             absl::string_view address) override;
  absl::StatusOr<std::unique_ptr<Conn>> DialContext(Context* ctx, absl::string_view network,
                                                    absl::string_view address) override;
  absl::Duration dial_timeout() const { return dial_timeout_; }

 private:
  absl::Duration dial_timeout_;
};

std::unique_ptr<TimeoutCapableDialer> GetDialer();

// The process-wide direct dialer installed by NetSetup (a default one before that). The
// returned pointer stays valid for the life of the process.
Dialer* DirectDialer();
void SetDirectDialer(std::shared_ptr<Dialer> d);

// Number of wrapped connections made so far, and of those not yet closed.
uint32_t ConnCount();
uint32_t OpenConnCount();

// The source of uptime seconds for deadline arming (a counter that starts at 1 and grows by
// one each second). Replaceable for tests.
using UptimeFn = uint32_t (*)();
void SetUptimeSource(UptimeFn fn);

// The connection label "{conn:%d (%s) addr:%s tout:%s}".
std::string ConnHead(uint32_t id, absl::Time dialled, absl::string_view address,
                     absl::Duration rw_timeout);

// A connection whose reads and writes fail, and close it, after staying blocked for the
// read/write time-out. The deadlines are pushed forward at most once per uptime second and
// direction. Deadline setters do nothing: the wrapper alone manages deadlines.
class TimeoutConn final : public Conn {
 public:
  // Counts the connection as open.
  TimeoutConn(std::unique_ptr<Conn> inner, std::string head, absl::Duration rw_timeout);
  // Closes the connection when it was not closed yet, ignoring any failure.
  ~TimeoutConn() override;

  absl::StatusOr<size_t> Read(char* buf, size_t len) override;
  absl::StatusOr<size_t> Write(absl::string_view data) override;
  absl::Status Close() override;
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  absl::Status SetDeadline(absl::Time) override { return absl::OkStatus(); }
  absl::Status SetReadDeadline(absl::Time) override { return absl::OkStatus(); }
  absl::Status SetWriteDeadline(absl::Time) override { return absl::OkStatus(); }

  const std::string& head() const { return head_; }
  bool closed() const { return closed_.load() != 0; }
  // The open-connection count right after this one was counted.
  uint32_t open_at_creation() const { return open_at_creation_; }

 private:
  void HandleError(const absl::Status& err, absl::string_view op);

  std::unique_ptr<Conn> inner_;
  std::string head_;
  absl::Duration rw_timeout_;
  uint32_t uptime_on_rd_deadline_ = 0;  // reader thread only
  uint32_t uptime_on_wr_deadline_ = 0;  // writer thread only
  std::atomic<uint32_t> closed_{0};
  uint32_t open_at_creation_ = 0;
};

}  // namespace rz::net

#endif  // RZ_NET_DIAL_H_
