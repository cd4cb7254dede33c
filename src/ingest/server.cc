#include "ingest/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/panic.h"
#include "core/status_macros.h"
#include "core/telemetry/ts.h"
#include "ingest/protocol.h"
#include "platform/hostport.h"

namespace rz::ingest {

namespace internal {

// Counts running tasks; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard<std::mutex> l(mu_);
    ++n_;
  }
  void Done() {
    // Notify under the lock: the waiter may destroy this object as soon as it sees zero.
    std::lock_guard<std::mutex> l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The warnings of one listener about its input: at most kWarningsPerSecond lines a second;
// past that, lines are counted instead of written until a minute has passed, and then one
// line says how many were left out. Thread-safe; the lock is taken only on the warning path.
class WarnLimiter {
 public:
  explicit WarnLimiter(std::string name) : name_(std::move(name)) {}

  // Writes a line with `print(Logger&)` unless the limit says otherwise.
  template <typename Print>
  void Write(Logger* log, Clock& clock, Print print) {
    if (log == nullptr) return;
    const absl::Time now = clock.Now();
    std::string summary;
    bool write = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (suppressing_.load(std::memory_order_relaxed)) {
        if (now - since_ < absl::Minutes(1) && now >= since_) {
          ++suppressed_;
          return;
        }
        summary = SummaryLocked(now);
      }
      const int64_t second = absl::ToUnixSeconds(now);
      if (second != second_) {
        second_ = second;
        in_second_ = 0;
      }
      if (in_second_ < kWarningsPerSecond) {
        ++in_second_;
        write = true;
      } else {
        suppressing_.store(true, std::memory_order_relaxed);
        since_ = now;
        suppressed_ = 1;
      }
    }
    if (!summary.empty()) log->Output(std::move(summary));
    if (write) print(*log);
  }

  // Writes the line about the warnings left out once their minute is over. Cheap when
  // nothing was left out (the clock is not read).
  void Tick(Logger* log, Clock& clock) {
    if (log == nullptr || !suppressing_.load(std::memory_order_relaxed)) return;
    const absl::Time now = clock.Now();
    std::string summary;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!suppressing_.load(std::memory_order_relaxed) ||
          (now - since_ < absl::Minutes(1) && now >= since_)) {
        return;
      }
      summary = SummaryLocked(now);
    }
    log->Output(std::move(summary));
  }

 private:
  std::string SummaryLocked(absl::Time now) {
    suppressing_.store(false, std::memory_order_relaxed);
    std::string line = absl::StrFormat(
        "%s: %d further input warnings not logged in the last %s (at most %d a second are "
        "written, then one line a minute)",
        name_, suppressed_, FormatDuration(now - since_), kWarningsPerSecond);
    suppressed_ = 0;
    return line;
  }

  const std::string name_;
  std::mutex mu_;
  std::atomic<bool> suppressing_{false};  // written under mu_
  int64_t second_ = 0;                    // guarded by mu_, as the rest
  int in_second_ = 0;
  absl::Time since_;
  uint64_t suppressed_ = 0;
};

}  // namespace internal

namespace {

std::string Errno(int err) { return std::strerror(err); }

std::string SockaddrString(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return absl::StrCat(host, ":", ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return absl::StrCat("[", host, "]:", ntohs(a->sin6_port));
  }
  return "?";
}

// Sets a socket's receive buffer. SO_RCVBUFFORCE (allowed with CAP_NET_ADMIN, as for root)
// goes past net.core.rmem_max; without the capability SO_RCVBUF is used, which the kernel
// silently caps at rmem_max.
absl::Status SetReceiveBuffer(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) {
    return absl::OkStatus();
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) {
    return absl::OkStatus();
  }
  return absl::InternalError(absl::StrCat("setsockopt: ", Errno(errno)));
}

// One plain line: the prefix, a space and the text, through the limiter.
void Warn(internal::WarnLimiter& limiter, Logger* log, Clock& clock, const char* prefix,
          absl::string_view text) {
  limiter.Write(log, clock, [&](Logger& l) { l.Println(prefix, text); });
}

// All UDP listeners' drops, for the self metric.
std::atomic<uint64_t> g_dropped_datagrams{0};

// Splits "host:port" (the host may be "[v6]" or empty); a listener needs the port.
absl::Status SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  ASSIGN_OR_RETURN(platform::HostPort hp, platform::SplitHostPort(address));
  if (hp.port.empty()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("address %s: missing port in address", address));
  }
  *host = std::move(hp.host);
  *port = std::move(hp.port);
  return absl::OkStatus();
}

}  // namespace

// ---- UDP -----------------------------------------------------------------------------------

absl::StatusOr<std::unique_ptr<udpserver>> UDPServer(std::string_view network,
                                                     std::string_view address) {
  std::optional<int> udp_family = platform::NetworkFamily(network, "udp");
  if (!udp_family) {
    return absl::InvalidArgumentError(
        absl::StrCat("unsupported network type: ", std::string(network)));
  }
  const int family = *udp_family;
  std::string host, port;
  absl::Status split = SplitHostPort(address, &host, &port);
  if (!split.ok())
    return absl::InvalidArgumentError(
        absl::StrCat("listen ", std::string(network), " ", split.message()));
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host binds every address: the IPv6 wildcard (dual-stack) for "udp" where
  // IPv6 is available.
  if (host.empty() && network == "udp") hints.ai_family = AF_INET6;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 && host.empty() && network == "udp") {
    hints.ai_family = AF_INET;
    gai = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) {
    return absl::InvalidArgumentError(
        absl::StrFormat("listen %s %s: %s", network, address, gai_strerror(gai)));
  }
  // Prefer IPv4 among the addresses of a name, as for "localhost".
  const addrinfo* pick = res;
  if (!host.empty() && family == AF_UNSPEC) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
  }
  platform::UniqueFd fd(socket(pick->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    int err = errno;
    freeaddrinfo(res);
    return absl::InternalError(
        absl::StrFormat("listen %s %s: socket: %s", network, address, Errno(err)));
  }
  if (pick->ai_family == AF_INET6) {
    int v6only = network == "udp6" ? 1 : 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (bind(fd.get(), pick->ai_addr, pick->ai_addrlen) != 0) {
    int err = errno;
    freeaddrinfo(res);
    return absl::UnavailableError(
        absl::StrFormat("listen %s %s: bind: %s", network, address, Errno(err)));
  }
  freeaddrinfo(res);
  // The kernel then reports with each datagram how many it has dropped on this socket. An
  // old kernel without it only leaves the count at 0.
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  return std::unique_ptr<udpserver>(new udpserver(std::move(fd), std::string(network)));
}

udpserver::udpserver(platform::UniqueFd fd, std::string network)
    : fd_(std::move(fd)), network_(std::move(network)) {}

udpserver::~udpserver() { Close().IgnoreError(); }

std::string udpserver::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(ss);
}

absl::Status udpserver::SetReadBufferSize(int bytes) {
  absl::Status s = SetReceiveBuffer(fd_.get(), bytes);
  if (!s.ok())
    return absl::InternalError(absl::StrCat("set ", network_, " ", Addr(), ": ", s.message()));
  return s;
}

int udpserver::EffectiveReadBufferSize() const {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) return -1;
  return v;
}

bool udpserver::Closing() const { return exit_.load(std::memory_order_acquire); }

bool udpserver::EnterLoop() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  ++loops_;
  return true;
}

void udpserver::LeaveLoop() {
  std::lock_guard<std::mutex> l(mu_);
  if (--loops_ == 0) loops_done_.notify_all();
}

std::string udpserver::ReadError(int err) const {
  return absl::StrFormat("read %s %s: %s", network_, Addr(), Errno(err));
}

namespace {

// Receives up to kReadBatch datagrams per system call (recvmmsg), each into its own
// buffer of `size` bytes; the buffers are allocated once. With each datagram comes the
// socket's cumulative drop counter (SO_RXQ_OVFL), once the kernel has dropped any.
class DatagramReader {
 public:
  static constexpr int kReadBatch = 64;

  DatagramReader(int fd, size_t size) : fd_(fd), size_(size), buf_(size * kReadBatch) {
    for (int i = 0; i < kReadBatch; ++i) {
      iov_[i] = iovec{buf_.data() + i * size_, size_};
      msgs_[i] = mmsghdr{};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_control = control_[i].bytes;
    }
  }

  // Waits for at least one datagram. Returns how many arrived, or -1 with errno set.
  int Receive() {
    for (int i = 0; i < kReadBatch; ++i) {
      msgs_[i].msg_hdr.msg_flags = 0;
      msgs_[i].msg_hdr.msg_controllen = sizeof control_[i].bytes;
    }
    return recvmmsg(fd_, msgs_, kReadBatch, MSG_WAITFORONE, nullptr);
  }
  std::string_view Datagram(int i) const {
    return std::string_view(buf_.data() + i * size_, msgs_[i].msg_len);
  }
  // Whether the kernel cut datagram i to the buffer size.
  bool Truncated(int i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  // The socket's drop counter as it came with datagram i, if it came.
  std::optional<uint32_t> DropCounter(int i) {
    msghdr& h = msgs_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
          c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
        uint32_t v;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        return v;
      }
    }
    return std::nullopt;
  }

 private:
  const int fd_;
  const size_t size_;
  std::vector<char> buf_;
  iovec iov_[kReadBatch];
  mmsghdr msgs_[kReadBatch];
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint32_t))];
  } control_[kReadBatch];
};

}  // namespace

void udpserver::NoteDropCounter(uint32_t counter, Logger* log) {
  // The kernel's counter is 32 bits and cumulative: the difference is right across a wrap.
  const uint32_t fresh = counter - last_drop_counter_;
  last_drop_counter_ = counter;
  if (fresh != 0) {
    dropped_.fetch_add(fresh, std::memory_order_relaxed);
    g_dropped_datagrams.fetch_add(fresh, std::memory_order_relaxed);
    unreported_drops_ += fresh;
  }
  if (unreported_drops_ == 0) return;
  const absl::Time now = clock_.load(std::memory_order_acquire)->Now();
  if (now - last_drop_warning_ < absl::Minutes(1)) return;
  last_drop_warning_ = now;
  if (log != nullptr) {
    log->Printf(
        "%s %s: the kernel dropped %d datagrams (receive buffer full) since the last report, "
        "%d in all",
        network_, Addr(), unreported_drops_, DroppedDatagrams());
  }
  unreported_drops_ = 0;
}

bool udpserver::HandOn(BatchQueue& out, telemetry::ObservationBatch& batch) const {
  if (out.TrySend(std::move(batch))) {
    batch = telemetry::ObservationBatch();
    return false;
  }
  // The queue is full: read on into this batch rather than leave the datagrams to the
  // socket's buffer, up to the limit.
  if (batch.size() < hold_limit_) return true;
  out.Send(std::move(batch));
  batch = telemetry::ObservationBatch();
  return false;
}

void udpserver::ReceiveLoop(
    size_t buffer_size, Logger* log, internal::WarnLimiter& limiter, const char* read_error_prefix,
    absl::FunctionRef<void(std::string_view datagram, bool truncated, bool first)> handle,
    absl::FunctionRef<bool()> flush) {
  DatagramReader reader(fd_.get(), buffer_size);
  bool holding = false;
  // Gathering needs room in the socket for what arrives while the loop waits.
  const absl::Duration gather =
      EffectiveReadBufferSize() >= gather_min_buffer_ ? gather_interval_ : absl::ZeroDuration();
  absl::Time last_call = absl::InfinitePast();
  while (!exit_.load(std::memory_order_acquire)) {
    if (holding) {
      // Observations wait for room in the queue: try again when nothing arrives for a
      // while, so that a burst followed by quiet is not held until the next datagram.
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(kHoldRetry))) == 0) {
        holding = flush();
        continue;
      }
    }
    int got = reader.Receive();
    if (exit_.load(std::memory_order_acquire)) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      Warn(limiter, log, *clock_.load(std::memory_order_acquire), read_error_prefix,
           ReadError(err));
      continue;
    }
    // The last datagram carries the newest value of the counter.
    for (int i = got - 1; i >= 0; --i) {
      if (std::optional<uint32_t> c = reader.DropCounter(i)) {
        NoteDropCounter(*c, log);
        break;
      }
    }
    bool first = true;
    for (int i = 0; i < got; ++i) {
      // Close may have begun while the binary loop waited on a full queue: the datagrams
      // read with this one are dropped, so that one batch taken is enough to let Close
      // return.
      if (exit_.load(std::memory_order_acquire)) return;
      std::string_view data = reader.Datagram(i);
      if (data.empty()) continue;
      handle(data, reader.Truncated(i), first);
      first = false;
    }
    // One hand-off for the whole call: a consumer that sleeps is woken once per call, not
    // once per datagram. Close may begin while it waits on a full queue; the loop then
    // ends, so that one batch taken is enough to let Close return.
    if (!first) holding = flush();
    limiter.Tick(log, *clock_.load(std::memory_order_acquire));
    // Senders write one datagram per call: a loop that keeps up would wake (and wake the
    // consumer) once per datagram, and on a busy host the wake-ups cost more than the
    // datagrams. While they come faster than one per gathering interval (this call took
    // several, or came soon after the last one) and did not fill the reader, the loop
    // waits out the interval, so that its next call takes all that arrived meanwhile. A
    // quiet socket is read as before: at once.
    if (gather > absl::ZeroDuration() && got < DatagramReader::kReadBatch) {
      const absl::Time now = absl::Now();
      const bool busy = got > 1 || now - last_call < gather;
      last_call = now;
      if (busy) absl::SleepFor(gather);
    }
  }
}

absl::Status udpserver::ReceiveMessages(BatchQueue& out, Logger* log) {
  if (!EnterLoop()) return absl::OkStatus();
  // Left on every way out: a failure that unwinds the loop must not keep Close waiting.
  const LoopGuard left(*this);
  telemetry::ObservationBatch batch;
  ts::Ts now;
  internal::WarnLimiter limiter("ReceiveMessages");
  // The clock may be replaced until the first datagram arrives.
  auto clock = [this]() -> Clock& { return *clock_.load(std::memory_order_acquire); };
  ReceiveLoop(
      kTextBufferSize, log, limiter, "error reading:",
      [&](std::string_view data, bool truncated, bool first) {
        if (truncated) {
          // The tail was cut off; the last line may end in the middle of a value, so only
          // whole lines are kept.
          Warn(limiter, log, clock(), "error reading:",
               absl::StrFormat("datagram truncated to %d bytes; its last line is dropped",
                               kTextBufferSize));
          size_t last = data.rfind('\n');
          data = last == std::string_view::npos ? std::string_view() : data.substr(0, last);
        }
        // The arrival second, once for the datagrams that one call received together.
        if (first) now = ts::FromTime(clock().Now());
        // Names take at most the datagram's bytes; lines are rarely shorter than 16 bytes.
        // Further datagrams of the call grow the batch geometrically.
        if (first) batch.reserve(data.size() / 16 + 1, data.size());
        ForEachLine(data, [&](std::string_view line) {
          absl::Status s = DecodeProtoLine(line, now, &batch);
          if (!s.ok()) Warn(limiter, log, clock(), "unable to decode line:", s.message());
        });
      },
      // Sent even when no line decoded: the datagrams arrived.
      [&] { return HandOn(out, batch); });
  // What the loop held when it was closed still goes on the queue: Close waits for the
  // consumer to make room, as for a loop that waited on the queue.
  if (!batch.empty()) out.Send(std::move(batch));
  return absl::OkStatus();
}

absl::Status udpserver::ReceiveGobMessages(BatchQueue& out, Logger* log) {
  if (!EnterLoop()) return absl::OkStatus();
  // Left on every way out: a failure that unwinds the loop must not keep Close waiting.
  const LoopGuard left(*this);
  // The messages of one call go out as one batch: each observation carries its own host
  // and second, and a message that fails to decode leaves nothing in it.
  internal::WarnLimiter limiter("ReceiveGobMessages");
  // The clock may be replaced until the first datagram arrives.
  auto clock = [this]() -> Clock& { return *clock_.load(std::memory_order_acquire); };
  telemetry::ObservationBatch batch;
  ReceiveLoop(
      kBinaryBufferSize, log, limiter, "error reading binary sample:",
      [&](std::string_view data, bool, bool) {
        // A datagram cut to the buffer fails the decoder's length check and is logged.
        absl::Status s = decodeObservationsBin(data, &batch);
        if (!s.ok()) Warn(limiter, log, clock(), "ReceiveGobMessages:", s.message());
      },
      [&] {
        // Nothing to hand on when no message decoded.
        return !batch.empty() && HandOn(out, batch);
      });
  if (!batch.empty()) out.Send(std::move(batch));
  return absl::OkStatus();
}

absl::Status udpserver::Close() {
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return absl::OkStatus();
  closed_ = true;
  exit_.store(true, std::memory_order_release);
  // Wakes a blocked recv (close alone does not); the loop sees exit_ and returns. The
  // descriptor is closed only after every loop has left it, so its number cannot be reused
  // under a running recv.
  shutdown(fd_.get(), SHUT_RDWR);
  loops_done_.wait(l, [&] { return loops_ == 0; });
  if (fd_.reset() != 0) {
    return absl::InternalError(absl::StrCat("close ", network_, ": ", Errno(errno)));
  }
  return absl::OkStatus();
}

// ---- local stream socket ----------------------------------------------------------------

namespace {

// Reads a stream connection through a buffer: one read system call takes as much as the
// socket holds (up to the buffer), and the messages in it are served without further calls.
// The connection's receive time-out (SO_RCVTIMEO) is the idle time: a read that times out
// ends the connection.
//
// Gathering: while messages come fast (a read brought more than one, or came less than the
// gathering interval after the one before) and the read took less than kGatherBytes, the
// reader waits before its next read system call, so that the call takes everything that
// arrived meanwhile (see unixserver::SetGatherInterval). The wait is the interval at most;
// it halves while a wait fills the whole buffer (a sender that fast would fill its send
// buffer and stand still during a long one) and doubles back while one brings less than
// kGatherBytes. The wait ends early when `quit` fires.
class FdReader : public StreamReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  // A read that brought at least this much is followed by the next one at once: the sender
  // is fast enough that reads are large anyway, and its send buffer must not fill while the
  // reader waits.
  static constexpr size_t kGatherBytes = kBufferSize / 2;

  FdReader(int fd, const std::string& path, absl::Duration idle, absl::Duration gather,
           const chan::Signal& quit)
      : fd_(fd),
        path_(path),
        idle_(idle),
        gather_(gather),
        gather_chrono_(absl::ToChronoNanoseconds(gather)),
        quit_(quit),
        buf_(kBufferSize) {}

  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (begin_ == end_) {
      absl::StatusOr<size_t> r = Fill();
      if (!r.ok()) return r.status();
    }
    const size_t take = std::min(n, end_ - begin_);
    std::memcpy(buf, buf_.data() + begin_, take);
    begin_ += take;
    return take;
  }

  // Whether the buffer holds a whole length-prefixed message, so that the next message
  // can be read without waiting on the connection.
  bool HoldsWholeMessage() const {
    if (end_ - begin_ < 2) return false;
    return end_ - begin_ >= PrefixAt(begin_);
  }

  // The next message where it lies in the buffer (valid until the next call on the
  // reader), when the buffer holds it whole and its length prefix is one getBinaryMsg
  // accepts for a buffer of `limit` bytes; else false, and the caller reads it with
  // getBinaryMsg (which reports the framing errors).
  bool TakeWholeMessage(size_t limit, std::string_view* msg) {
    if (end_ - begin_ < 2) return false;
    const size_t want = PrefixAt(begin_);
    if (want < 3 || want > limit || end_ - begin_ < want) return false;
    *msg = std::string_view(buf_.data() + begin_, want);
    begin_ += want;
    return true;
  }

  // Bytes read and not yet served.
  size_t Buffered() const { return end_ - begin_; }

 private:
  size_t PrefixAt(size_t i) const {
    return (static_cast<size_t>(static_cast<uint8_t>(buf_[i])) << 8) |
           static_cast<uint8_t>(buf_[i + 1]);
  }

  absl::StatusOr<size_t> Fill() {
    if (wait_) {
      wait_ = false;
      waited_ = true;
      quit_.WaitFor(wait_for_);
    }
    for (;;) {
      ssize_t r = read(fd_, buf_.data(), buf_.size());
      if (r > 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(r);
        NoteRead();
        return end_;
      }
      if (r == 0) return EndOfStream();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return absl::DeadlineExceededError(absl::StrFormat(
            "read unix %s: no data for %s, idle connection closed", path_, FormatDuration(idle_)));
      }
      return absl::UnavailableError(absl::StrFormat("read unix %s: %s", path_, Errno(errno)));
    }
  }

  // Decides, after a read, whether the next read waits out the gathering interval.
  void NoteRead() {
    if (gather_ <= absl::ZeroDuration()) return;
    const absl::Time now = absl::Now();
    // More than one message: the first one's length is less than what the read brought.
    const bool several = end_ >= 2 && PrefixAt(0) < end_;
    const bool busy = several || now - last_read_ < gather_;
    last_read_ = now;
    wait_ = busy && end_ < kGatherBytes;
    if (waited_) {
      waited_ = false;
      if (end_ == buf_.size()) {
        wait_for_ = std::max(wait_for_ / 2, gather_chrono_ / 16);
      } else if (end_ < kGatherBytes) {
        wait_for_ = std::min(wait_for_ * 2, gather_chrono_);
      }
    }
  }

  int fd_;
  const std::string& path_;
  const absl::Duration idle_;
  const absl::Duration gather_;
  const std::chrono::nanoseconds gather_chrono_;
  const chan::Signal& quit_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;  // the bytes read and not yet served
  absl::Time last_read_ = absl::InfinitePast();
  std::chrono::nanoseconds wait_for_ = gather_chrono_;  // the next wait, at most the interval
  bool wait_ = false;                                   // the next read waits first
  bool waited_ = false;                                 // the last read followed a wait
};

}  // namespace

absl::StatusOr<std::unique_ptr<unixserver>> UnixServer(std::string_view path_view) {
  std::string path(path_view);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sun.sun_path) {
    return absl::InvalidArgumentError(
        absl::StrFormat("listen unix %s: invalid socket path length", path));
  }
  memcpy(sun.sun_path, path.data(), path.size());

  // A socket file left by an earlier run is removed, unless something still listens on it.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    platform::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool live =
        probe && connect(probe.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
    if (live) {
      return absl::AlreadyExistsError(
          absl::StrFormat("listen unix %s: bind: address already in use", path));
    }
    unlink(path.c_str());
  }

  platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return absl::InternalError(absl::StrFormat("listen unix %s: socket: %s", path, Errno(errno)));
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    int err = errno;
    return absl::UnavailableError(absl::StrFormat("listen unix %s: bind: %s", path, Errno(err)));
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    unlink(path.c_str());
    return absl::UnavailableError(absl::StrFormat("listen unix %s: listen: %s", path, Errno(err)));
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    unlink(path.c_str());
    return absl::InternalError(absl::StrFormat("listen unix %s: pipe: %s", path, Errno(err)));
  }
  return std::unique_ptr<unixserver>(new unixserver(std::move(fd), platform::UniqueFd(wake[0]),
                                                    platform::UniqueFd(wake[1]), path));
}

unixserver::unixserver(platform::UniqueFd listener, platform::UniqueFd wake_read,
                       platform::UniqueFd wake_write, std::string filename)
    : listener_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      filename_(std::move(filename)),
      wg_(std::make_unique<internal::WaitGroup>()),
      limiter_(std::make_unique<internal::WarnLimiter>("handleBinUnixConn")) {}

unixserver::~unixserver() { Close().IgnoreError(); }

absl::Status unixserver::SetReadBufferSize(int bytes) {
  read_buffer_.store(bytes);
  return absl::OkStatus();
}

absl::Status unixserver::ReceiveMessages(BatchQueue&, Logger*) {
  return absl::UnimplementedError("unimplemented");
}

absl::Status unixserver::ReceiveGobMessages(BatchQueue& out, Logger* log) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return absl::OkStatus();
    wg_->Add();
  }
  absl::Time last_error_log = absl::InfinitePast();
  absl::Time last_refusal_log = absl::InfinitePast();
  uint64_t unreported_refusals = 0;
  Clock& clock = *clock_.load(std::memory_order_acquire);
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int pr = poll(fds, 2, -1);
    if (quit_.Fired()) break;  // the listener was closed
    if (pr < 0) {
      if (errno == EINTR) continue;
    }
    platform::UniqueFd conn(pr < 0 ? -1 : accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      accept_errors_.fetch_add(1, std::memory_order_relaxed);
      absl::Time now = absl::Now();
      if (now - last_error_log > accept_log_every_) {
        if (log != nullptr) {
          log->Printf("UnixServer.ReceiveBinaryMessages: accept error for %s : %s", filename_,
                      pr < 0 ? absl::StrCat("poll: ", Errno(err))
                             : absl::StrFormat("accept unix %s: %s", filename_, Errno(err)));
        }
        last_error_log = now;
      }
      quit_.WaitFor(absl::ToChronoMilliseconds(accept_retry_pause_));
      continue;
    }
    // At the bound the connection is closed at once: each one served holds a descriptor
    // and two threads, and the process needs descriptors for its own work.
    if (connections_.load(std::memory_order_relaxed) >= kMaxStreamConnections) {
      conn.reset();
      refused_.fetch_add(1, std::memory_order_relaxed);
      ++unreported_refusals;
      const absl::Time now = clock.Now();
      if (now - last_refusal_log >= absl::Minutes(1) || now < last_refusal_log) {
        if (log != nullptr) {
          log->Printf(
              "UnixServer.ReceiveBinaryMessages: %d connections refused on %s since the last "
              "report: at most %d are served at once",
              unreported_refusals, filename_, kMaxStreamConnections);
        }
        last_refusal_log = now;
        unreported_refusals = 0;
      }
      continue;
    }
    int rb = read_buffer_.load();
    if (rb > 0) {
      absl::Status s = SetReceiveBuffer(conn.get(), rb);
      if (!s.ok()) {
        Warn(*limiter_, log, clock, "error setting receive buffer for connection:", s.message());
      }
    }
    // The idle time: a read that waits longer fails, and the handler ends the connection.
    const timeval idle = absl::ToTimeval(idle_timeout_);
    setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    connections_.fetch_add(1, std::memory_order_relaxed);
    wg_->Add();
    try {
      std::thread([this, c = std::move(conn), &out, log]() mutable {
        handleBinUnixConn(std::move(c), out, log);
      }).detach();
    } catch (const std::system_error& e) {
      // No thread for the handler (resource limit): the connection was closed with the
      // task that never ran; keep accepting.
      Warn(*limiter_, log, clock, "handleBinUnixConn error:", e.what());
      connections_.fetch_sub(1, std::memory_order_relaxed);
      wg_->Done();
    }
  }
  if (log != nullptr) log->Println("UnixServer.ReceiveBinaryMessages: listener closed; exiting");
  wg_->Done();
  return absl::OkStatus();
}

void unixserver::handleBinUnixConn(platform::UniqueFd conn, BatchQueue& out, Logger* log) {
  const int fd = conn.get();
  Clock& clock = *clock_.load(std::memory_order_acquire);
  chan::Signal done;
  std::thread watcher;
  absl::Status err;
  try {
    // The watcher ends the connection when the server quits: shutting it down makes the
    // handler's pending read return the end of the stream.
    watcher = std::thread([&] {
      if (chan::Select().On(done).On(quit_).Wait() == 1) shutdown(fd, SHUT_RDWR);
    });
    std::vector<char> buf(kBinaryBufferSize);
    FdReader reader(fd, filename_, idle_timeout_, gather_interval_, quit_);
    // The messages that one read brought go out as one batch (each observation carries its
    // own host and second): the consumer is woken once per read, not once per message. The
    // batch is handed on before any read that may wait, and when it grows large.
    telemetry::ObservationBatch batch;
    auto hand_on = [&] {
      if (batch.empty()) return;
      out.Send(std::move(batch));
      batch = telemetry::ObservationBatch();
    };
    for (;;) {
      if (!reader.HoldsWholeMessage() || batch.size() >= kMaxMergedObservations) hand_on();
      // A message that lies whole in the reader's buffer is decoded where it lies; one cut
      // by the end of a read (or with a bad prefix) is read into `buf`.
      std::string_view msg;
      if (!reader.TakeWholeMessage(buf.size(), &msg)) {
        absl::StatusOr<size_t> n = getBinaryMsg(reader, buf.data(), buf.size());
        if (!n.ok()) {
          err = n.status();
          break;
        }
        if (*n == 0) continue;
        msg = std::string_view(buf.data(), *n);
      }
      // Close may have begun while the last Send waited on a full queue: what is still
      // buffered on the connection is dropped, so that Close does not wait for it.
      if (quit_.Fired()) {
        err = EndOfStream();
        break;
      }
      // A fresh batch gets room for what the buffer holds (records take at least 11 bytes
      // and are rarely shorter than 16), so that it does not grow message by message.
      if (batch.empty()) {
        const size_t bytes = std::max(reader.Buffered() + msg.size(), size_t{256});
        batch.reserve(std::min(bytes / 16 + 1, kMaxMergedObservations + 512), bytes);
      }
      absl::Status s = decodeObservationsBin(msg, &batch);
      if (!s.ok()) Warn(*limiter_, log, clock, "handleBinUnixConn:", s.message());
      limiter_->Tick(log, clock);
    }
    // What was decoded before the connection ended is handed on, as each message used to
    // be at once.
    hand_on();
  } catch (...) {
    // A detached task must not let a failure escape (it would end the process).
    err = absl::InternalError(DescribeCurrentException());
  }
  // A peer that closes its end (or Close ending the connection) is the normal way out: not
  // logged.
  if (!IsEndOfStream(err)) Warn(*limiter_, log, clock, "handleBinUnixConn error:", err.message());
  done.Fire();
  if (watcher.joinable()) watcher.join();
  conn.reset();
  connections_.fetch_sub(1, std::memory_order_relaxed);
  wg_->Done();
}

absl::Status unixserver::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return absl::OkStatus();
    closed_ = true;
  }
  // Stop accepting and end every connection (each watcher shuts its connection down).
  quit_.Fire();
  char b = 1;
  (void)!write(wake_write_.get(), &b, 1);
  wg_->Wait();
  listener_.reset();
  unlink(filename_.c_str());
  return absl::OkStatus();
}

// ---- Receive buffers and drops ---------------------------------------------------------------

uint64_t DroppedDatagrams() { return g_dropped_datagrams.load(std::memory_order_relaxed); }

void LogReadBufferSize(const Server& server, std::string_view name, int asked, Logger& log) {
  const auto* udp = dynamic_cast<const udpserver*>(&server);
  if (udp == nullptr) {
    log.Logf(LogLevel::kInfo, "%s: each connection on %s asks for a receive buffer of %d bytes",
             name, server.Addr(), asked);
    return;
  }
  // Linux reports twice the usable size (the other half is its own bookkeeping).
  const int reported = udp->EffectiveReadBufferSize();
  if (reported < 0) {
    log.Logf(LogLevel::kWarn, "%s: cannot read the receive buffer size of %s: %s", name,
             server.Addr(), Errno(errno));
    return;
  }
  const int granted = reported / 2;
  log.Logf(LogLevel::kInfo, "%s: receive buffer of %s is %d bytes (asked for %d)", name,
           server.Addr(), granted, asked);
  if (granted < asked) {
    log.Logf(LogLevel::kWarn,
             "%s: receive buffer of %s is %d bytes, less than the %d asked for: the kernel "
             "caps it at net.core.rmem_max; raise that (sysctl -w net.core.rmem_max=%d) or run "
             "the agent with CAP_NET_ADMIN, else bursts are dropped",
             name, server.Addr(), granted, asked, asked);
  }
}

// ---- NewServer ----------------------------------------------------------------------------

absl::StatusOr<std::unique_ptr<Server>> NewServer(std::string_view network,
                                                  std::string_view address) {
  if (network == "auto") network = (!address.empty() && address[0] == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto s = UDPServer(network, address);
    if (!s.ok()) return s.status();
    return std::unique_ptr<Server>(std::move(*s));
  }
  if (network == "unix") {
    auto s = UnixServer(address);
    if (!s.ok()) return s.status();
    return std::unique_ptr<Server>(std::move(*s));
  }
  Panic(absl::StrCat("unsupported network type: ", std::string(network)));
}

}  // namespace rz::ingest
