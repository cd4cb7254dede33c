// The load generator: sends observations to a listener at a given rate, for operators and
// benchmarks. The `loadgen` program is a thin command line over Run().
#ifndef RZ_TOOLS_LOADGEN_LOADGEN_H_
#define RZ_TOOLS_LOADGEN_LOADGEN_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace rz::loadgen {

struct Options {
  std::string protocol = "text";  // "text" or "binary"
  std::string network = "udp";    // "udp", "udp4", "udp6", "unix", or "auto" (by address)
  std::string address;            // empty: 127.0.0.1:8032 (text) or 127.0.0.1:8034 (binary)
  double rate = 0;                // observations per second; 0 sends as fast as possible
  int per_datagram = 50;          // lines (text) or records (binary) per datagram or message
  int batch = 1;                  // datagrams per system call (sendmmsg); UDP only
  int metrics = 100;              // distinct metric names
  int hosts = 1;                  // distinct hosts (1..hosts; text lines with host 0 omit it)
  std::string types = "g";        // metric type letters to cycle through (c, d, g, t)
  absl::Duration duration = absl::ZeroDuration();  // run time, or
  uint64_t count = 0;                              // number of observations (exactly)
  uint64_t first_host = 1;  // host ids are first_host .. first_host + hosts - 1
};

// Spreads a run's observations evenly over time: `rate` observations per second from `start`.
// The sender asks before each send; a sender that fell behind (descheduled, or slower than the
// rate) is never told to wait until it has caught up.
class Pacer {
 public:
  // REQUIRES: rate >= 0; 0 means no pacing (Wait is always zero).
  Pacer(double rate, absl::Time start) : rate_(rate), start_(start) {}

  // How long to wait at `now`, with `sent` observations already sent, before sending more:
  // zero once `sent` is no longer ahead of rate * (now - start).
  absl::Duration Wait(uint64_t sent, absl::Time now) const;

 private:
  double rate_;
  absl::Time start_;
};

// Parses the command line (without the program name). Errors are usage errors, with a text
// meant for the user.
absl::StatusOr<Options> ParseArgs(const std::vector<std::string>& args);
std::string Usage();

struct Result {
  uint64_t observations = 0;  // sent successfully
  uint64_t datagrams = 0;     // datagrams or stream messages sent
  uint64_t bytes = 0;
  uint64_t send_errors = 0;  // failed sends (for example no listener yet)
  absl::Duration elapsed;
};

// A one-line summary of a run, as the program prints it.
std::string Summary(const Options& o, const Result& r);

// Sends until the count or duration is reached, or `stop` becomes true. Errors are set-up
// failures (bad options, unreachable stream socket); failed datagram sends are counted.
absl::StatusOr<Result> Run(const Options& o, const std::atomic<bool>* stop = nullptr);

}  // namespace rz::loadgen

#endif  // RZ_TOOLS_LOADGEN_LOADGEN_H_
