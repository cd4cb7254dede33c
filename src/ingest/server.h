// Listeners: receive observations from sibling agents and put them, one batch per datagram
// or message, on the queue of observation batches.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<Server> text, NewServer("udp", "127.0.0.1:8032"));
//   std::jthread t([&] { text->ReceiveMessages(batches, &logger); });
//   ...
//   text->Close();   // the loop returns
//
// Each receive loop runs in a task of its own. While the queue is full a UDP listener keeps
// reading into the batch it holds, up to kMaxHeldObservations; past that it waits for room,
// so that further datagrams wait in, and finally overflow, the socket's receive buffer. A
// stream connection waits on a full queue at once (its sender then waits).
#ifndef RZ_INGEST_SERVER_H_
#define RZ_INGEST_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/logger.h"
#include "core/telemetry/batch.h"
#include "platform/fd.h"

namespace rz::ingest {

using BatchQueue = chan::Queue<telemetry::ObservationBatch>;

// Bounds on what one local sender can cost the agent (docs/ingest.md explains each value).
//
// Warnings about bad input: at most this many lines a second per listener; past that the
// listener counts what it leaves out and writes one line about it a minute later.
inline constexpr int kWarningsPerSecond = 5;
// Stream connections served at once; further ones are refused (closed at once).
inline constexpr int kMaxStreamConnections = 256;

// A stream connection hands on the messages of one read as one batch, up to about this many
// observations.
inline constexpr size_t kMaxMergedObservations = 4096;
// A stream connection without data for this long is closed.
inline constexpr absl::Duration kStreamIdleTimeout = absl::Minutes(5);
// How long a stream connection lets messages gather in the socket while they come fast
// (unixserver::SetGatherInterval). Shorter than for UDP: the sender's send buffer (about
// 200 KB by default, some 90 messages of 50 records) holds what arrives meanwhile, and a
// full one makes the sender wait.
inline constexpr absl::Duration kStreamGatherInterval = absl::Milliseconds(1);

class Server {
 public:
  virtual ~Server() = default;

  // UDP: sets the socket's receive buffer now. Stream: stores the size for the
  // connections accepted later (0 or less keeps the system default). See
  // docs/ingest.md for what happens when the kernel caps the size.
  virtual absl::Status SetReadBufferSize(int bytes) = 0;

  // Runs the text line protocol until Close (UDP only; a stream listener returns
  // "unimplemented"). `log` may be null (nothing is logged).
  virtual absl::Status ReceiveMessages(BatchQueue& out, Logger* log) = 0;

  // Runs the binary sample protocol until Close.
  virtual absl::Status ReceiveGobMessages(BatchQueue& out, Logger* log) = 0;

  // Stops the listener; the receive loop returns. Safe from any thread, once or more.
  // Returns once every running receive loop has left the socket (so a loop never puts a
  // batch on the queue after Close); a loop waiting on a full queue holds Close up until
  // the consumer takes a batch.
  virtual absl::Status Close() = 0;

  // The bound address: "host:port" for UDP, the socket path for a stream listener.
  virtual std::string Addr() const = 0;
};

// Creates a listener:
//   "udp", "udp4", "udp6": a datagram socket of that family bound to `address` (host:port;
//                          an empty host binds every address of the family)
//   "unix":                a local stream socket listening on the path `address`
//   "auto":                "unix" when `address` begins with "/", else "udp"
// Another network name is a programming error ("unsupported network type: " + name).
absl::StatusOr<std::unique_ptr<Server>> NewServer(std::string_view network,
                                                  std::string_view address);

namespace internal {
class WaitGroup;
class WarnLimiter;
}  // namespace internal

// The UDP listener: text loop (ReceiveMessages) or binary loop (ReceiveGobMessages).
// How long a UDP receive loop lets datagrams gather in the socket while they come fast
// (udpserver::SetGatherInterval), and the least receive buffer (as SO_RCVBUF reports it)
// for which it does: 2 ms of a busy sender stay far below 1 MiB.
inline constexpr absl::Duration kGatherInterval = absl::Milliseconds(2);
inline constexpr int kGatherMinBuffer = 1 << 20;
// While the queue of observation batches is full (its consumer busy, for example cutting a
// minute of a million keys), a UDP receive loop goes on reading into the batch it holds, up
// to this many observations (some 100-200 MB), and waits for room only then: two seconds of
// a million observations a second that the socket's buffer could not have held.
inline constexpr size_t kMaxHeldObservations = 2'000'000;
// A loop that holds observations tries the queue again this often while nothing arrives.
inline constexpr absl::Duration kHoldRetry = absl::Milliseconds(5);

class udpserver final : public Server {
 public:
  ~udpserver() override;

  absl::Status SetReadBufferSize(int bytes) override;
  absl::Status ReceiveMessages(BatchQueue& out, Logger* log) override;
  absl::Status ReceiveGobMessages(BatchQueue& out, Logger* log) override;
  absl::Status Close() override;
  std::string Addr() const override;

  // The receive buffer the kernel actually granted (as SO_RCVBUF reports it, which on
  // Linux is twice the usable payload size).
  int EffectiveReadBufferSize() const;
  // Whether Close has begun (it may still wait for a loop).
  bool Closing() const;

  // The clock of the arrival second and of the drop warnings (RealClock() by default).
  // Borrowed; call before a receive loop starts.
  void SetClock(Clock& clock) { clock_.store(&clock, std::memory_order_release); }

  // While datagrams arrive faster than one per `interval`, the receive loop reads them in
  // groups: after a call that emptied the socket it waits `interval` before the next one
  // (default kGatherInterval; zero reads every datagram at once). Used only when the
  // socket's receive buffer holds at least `min_buffer` bytes (as SO_RCVBUF reports them).
  // Call before a receive loop starts.
  void SetGatherInterval(absl::Duration interval, int min_buffer = kGatherMinBuffer) {
    gather_interval_ = interval;
    gather_min_buffer_ = min_buffer;
  }

  // How many observations a receive loop holds while the queue is full before it waits for
  // room (default kMaxHeldObservations; 0 waits at once). Call before a receive loop starts.
  void SetHoldLimit(size_t observations) { hold_limit_ = observations; }

  // Datagrams the kernel dropped on this socket since it was created (its receive buffer
  // was full), as far as the loop has seen: the count rides on the datagrams received after
  // the drop. Safe from any thread.
  uint64_t DroppedDatagrams() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  friend absl::StatusOr<std::unique_ptr<udpserver>> UDPServer(std::string_view network,
                                                              std::string_view address);
  udpserver(platform::UniqueFd fd, std::string network);
  bool EnterLoop();
  void LeaveLoop();
  // Leaves the loop when it goes out of scope, however the loop ends.
  struct LoopGuard {
    explicit LoopGuard(udpserver& s) : server(s) {}
    ~LoopGuard() { server.LeaveLoop(); }
    LoopGuard(const LoopGuard&) = delete;
    LoopGuard& operator=(const LoopGuard&) = delete;
    udpserver& server;
  };
  std::string ReadError(int err) const;
  // The receive loop of both protocols: reads datagrams of up to `buffer_size` bytes, as
  // many as are waiting (up to a fixed number) per system call, until Close. Each non-empty
  // one goes to `handle` (with whether the kernel cut it to the buffer, and whether it is
  // the first of its call); after the datagrams of one call `flush` hands the work on (the
  // call's merged batch) and returns whether it still holds some (the queue was full):
  // the loop then calls it again after at most kHoldRetry even when nothing arrives. Read
  // errors are logged after `read_error_prefix`.
  void ReceiveLoop(
      size_t buffer_size, Logger* log, internal::WarnLimiter& limiter,
      const char* read_error_prefix,
      absl::FunctionRef<void(std::string_view datagram, bool truncated, bool first)> handle,
      absl::FunctionRef<bool()> flush);
  // Puts `batch` on the queue and leaves it empty; while the queue is full it keeps the
  // batch (to be read on into) until the batch holds hold_limit_ observations, and then
  // waits for room.
  // waits for room. Returns whether it kept the batch.
  bool HandOn(BatchQueue& out, telemetry::ObservationBatch& batch) const;
  // Takes the socket's cumulative drop counter as the kernel last reported it; counts and
  // (at most once per minute) logs what is new.
  void NoteDropCounter(uint32_t counter, Logger* log);

  platform::UniqueFd fd_;  // closed by Close once every loop has left it
  const std::string network_;
  std::atomic<bool> exit_{false};  // set by Close before the socket is shut down
  std::mutex mu_;
  std::condition_variable loops_done_;
  int loops_ = 0;        // guarded by mu_: receive loops running
  bool closed_ = false;  // guarded by mu_
  std::atomic<Clock*> clock_{&RealClock()};
  std::atomic<uint64_t> dropped_{0};
  absl::Duration gather_interval_ = kGatherInterval;
  int gather_min_buffer_ = kGatherMinBuffer;
  size_t hold_limit_ = kMaxHeldObservations;
  // Owned by the receiving task (one loop at a time reads the counter).
  uint32_t last_drop_counter_ = 0;
  uint64_t unreported_drops_ = 0;
  absl::Time last_drop_warning_ = absl::InfinitePast();
};

// Datagrams dropped by the kernel on every UDP listener of the process so far (the sum of
// their DroppedDatagrams). Safe from any thread.
uint64_t DroppedDatagrams();

// Logs, for a listener that was asked for a receive buffer of `asked` bytes, what the
// kernel granted: one INFO line, and a WARN line naming net.core.rmem_max when it granted
// less. `name` is the listener's task name. A stream listener sets the size on each
// connection it accepts: only the request is logged.
void LogReadBufferSize(const Server& server, std::string_view name, int asked, Logger& log);

// Binds a datagram socket of `network` ("udp", "udp4" or "udp6") to `address`.
absl::StatusOr<std::unique_ptr<udpserver>> UDPServer(std::string_view network,
                                                     std::string_view address);

// The local stream-socket listener: binary samples framed by their length prefix, one
// handler task (and one watcher task) per connection.
class unixserver final : public Server {
 public:
  ~unixserver() override;

  absl::Status SetReadBufferSize(int bytes) override;
  absl::Status ReceiveMessages(BatchQueue& out, Logger* log) override;
  absl::Status ReceiveGobMessages(BatchQueue& out, Logger* log) override;
  // Stops accepting, ends every connection handler, waits for them and removes the socket
  // file. A handler blocked on a full output queue holds Close up until the queue drains.
  absl::Status Close() override;
  std::string Addr() const override { return filename_; }

  // After an accept error the loop pauses `pause` (500 ms) before the next accept and
  // logs at most one error per `log_every` (60 s). Call before ReceiveGobMessages.
  void SetAcceptRetry(absl::Duration pause, absl::Duration log_every) {
    accept_retry_pause_ = pause;
    accept_log_every_ = log_every;
  }
  // The clock of the warning limits (RealClock() by default). Borrowed; call before
  // ReceiveGobMessages.
  void SetClock(Clock& clock) { clock_.store(&clock, std::memory_order_release); }
  // Closes a connection that brings no data for `idle` (kStreamIdleTimeout by default).
  // Call before ReceiveGobMessages.
  void SetIdleTimeout(absl::Duration idle) { idle_timeout_ = idle; }
  // While messages arrive faster than one per `interval`, each connection reads them in
  // groups: after a read that took less than half its buffer it waits up to `interval`
  // before the next one (default kStreamGatherInterval; zero reads at once). Call before
  // ReceiveGobMessages.
  void SetGatherInterval(absl::Duration interval) { gather_interval_ = interval; }
  // Connections served now, and connections refused so far at the bound.
  int Connections() const { return connections_.load(std::memory_order_relaxed); }
  uint64_t RefusedConnections() const { return refused_.load(std::memory_order_relaxed); }
  // Failed accepts so far (logged or not).
  int AcceptErrors() const { return accept_errors_.load(std::memory_order_relaxed); }
  // Whether Close has begun (it may still wait for the connection handlers).
  bool Closing() const { return quit_.Fired(); }

 private:
  friend absl::StatusOr<std::unique_ptr<unixserver>> UnixServer(std::string_view path);
  unixserver(platform::UniqueFd listener, platform::UniqueFd wake_read,
             platform::UniqueFd wake_write, std::string filename);
  void handleBinUnixConn(platform::UniqueFd conn, BatchQueue& out, Logger* log);

  platform::UniqueFd listener_;                      // closed by Close
  const platform::UniqueFd wake_read_, wake_write_;  // a pipe that wakes the accept loop on Close
  const std::string filename_;
  std::atomic<int> read_buffer_{0};
  std::atomic<int> accept_errors_{0};
  absl::Duration accept_retry_pause_ = absl::Milliseconds(500);
  absl::Duration accept_log_every_ = absl::Seconds(60);
  absl::Duration idle_timeout_ = kStreamIdleTimeout;
  absl::Duration gather_interval_ = kStreamGatherInterval;
  std::atomic<Clock*> clock_{&RealClock()};
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> refused_{0};
  chan::Signal quit_;
  std::unique_ptr<internal::WaitGroup> wg_;
  std::unique_ptr<internal::WarnLimiter> limiter_;  // the connections' input warnings
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// Listens on the local stream socket `path`; a stale socket file left there is removed
// first (a socket with a live listener, or a file of another kind, is an error).
absl::StatusOr<std::unique_ptr<unixserver>> UnixServer(std::string_view path);

}  // namespace rz::ingest

#endif  // RZ_INGEST_SERVER_H_
