/*
 * Turns command-line options into a paced stream of metric observations over UDP or a local stream
 * socket, and counts what was sent. ParseArgs fills an Options, settling defaults and refusing bad
 * combinations; Run then builds its payloads, connects, and cycles through them until the count,
 * the duration or the stop flag ends the loop. Pacer is asked before each send with the number
 * sent so far, so only successful sends advance the schedule. Run does not repeat the range checks
 * of ParseArgs: a caller that fills Options by hand must keep the numbers positive, the types
 * non-empty and the address set.
 */
#include "tools/loadgen/loadgen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/telemetry/telemetry.h"
#include "ingest/protocol.h"

namespace rz::loadgen {

namespace {

// Shared by parsing and by the set-up steps of Run, so bad options give InvalidArgument from
// either, while a failed connect gives Unavailable.
absl::Status UsageError(std::string msg) { return absl::InvalidArgumentError(msg); }

// Only the lower bound is checked here, so callers with an upper limit test it themselves. On
// failure `out` keeps its old value.
bool ParseInt(const std::string& v, int lo, int* out) {
  int x;
  // SimpleAtoi refuses trailing text and values that do not fit an int, so "10x" fails as a whole
  // instead of giving 10.
  if (!absl::SimpleAtoi(v, &x) || x < lo) return false;
  *out = x;
  return true;
}

}  // namespace

// The defaults in this text are written by hand: they must change together with the initialisers
// in Options and the default addresses in ParseArgs.
std::string Usage() {
  return "usage: loadgen [options]\n"
         "Sends metric observations to a listener and prints what it sent.\n"
         "  --protocol=text|binary   wire protocol (default text)\n"
         "  --network=udp|udp4|udp6|unix|auto\n"
         "                           transport; unix is a local stream socket, binary only\n"
         "                           (default udp; auto picks unix for a path)\n"
         "  --addr=ADDRESS           host:port or socket path (default 127.0.0.1:8032 for\n"
         "                           text, 127.0.0.1:8034 for binary)\n"
         "  --rate=N                 observations per second; 0 = as fast as possible (default 0)\n"
         "  --per-datagram=N         lines or records per datagram or message (default 50)\n"
         "  --batch=N                datagrams per system call (sendmmsg), UDP only (default 1)\n"
         "  --metrics=N              distinct metric names (default 100)\n"
         "  --hosts=N                distinct host ids (default 1)\n"
         "  --first-host=N           first host id (default 1; 0 = no host field in text)\n"
         "  --types=LETTERS          metric types to cycle through, from c, d, g, t (default g;\n"
         "                           t is text only)\n"
         "  --duration=D             how long to send, e.g. 10s, 1m30s\n"
         "  --count=N                how many observations to send\n"
         "One of --duration and --count is required.\n";
}

// Checks each argument by itself in the loop, then the combinations once all are known, so the
// order of the options does not matter. A repeated option takes its last value.
absl::StatusOr<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  bool have_stop = false;
  for (const std::string& arg : args) {
    // Help travels as a Cancelled status with the usage text as its message, which lets the caller
    // tell it from an error. An invalid argument placed before it is still reported first.
    if (arg == "-h" || arg == "--help") return absl::CancelledError(Usage());
    if (!absl::StartsWith(arg, "--") || arg.find('=') == std::string::npos) {
      return UsageError(
          absl::StrCat("unexpected argument \"", arg, "\" (options are --name=value)"));
    }
    // The first '=' splits the option, so a value may itself contain '='. For "--rate=1000", eq is
    // 6 and the name is the 4 characters from index 2.
    size_t eq = arg.find('=');
    std::string name = arg.substr(2, eq - 2);
    std::string v = arg.substr(eq + 1);
    auto bad = [&](std::string what) {
      return UsageError(absl::StrCat("invalid value \"", v, "\" for --", name, ": ", what));
    };
    if (name == "protocol") {
      if (v != "text" && v != "binary") return bad("want text or binary");
      o.protocol = v;
    } else if (name == "network") {
      if (v != "udp" && v != "udp4" && v != "udp6" && v != "unix" && v != "auto") {
        return bad("want udp, udp4, udp6, unix or auto");
      }
      o.network = v;
    } else if (name == "addr") {
      if (v.empty()) return bad("empty address");
      o.address = v;
    } else if (name == "rate") {
      // Written as !(rate >= 0) so that NaN is refused too; the upper limit also keeps out
      // infinity.
      if (!absl::SimpleAtod(v, &o.rate) || !(o.rate >= 0) || o.rate > 1e12) {
        return bad("want a number of observations per second, 0 or more");
      }
    } else if (name == "per-datagram") {
      // At least 1, because BuildPayloads advances by this step and would not get past the first
      // metric with 0.
      if (!ParseInt(v, 1, &o.per_datagram) || o.per_datagram > 65535) {
        return bad("want 1 to 65535");
      }
    } else if (name == "batch") {
      if (!ParseInt(v, 1, &o.batch) || o.batch > 1024) return bad("want 1 to 1024");
    } else if (name == "metrics") {
      if (!ParseInt(v, 1, &o.metrics)) return bad("want a positive number");
    } else if (name == "hosts") {
      if (!ParseInt(v, 1, &o.hosts)) return bad("want a positive number");
    } else if (name == "first-host") {
      if (!absl::SimpleAtoi(v, &o.first_host)) return bad("want a host id");
    } else if (name == "types") {
      // Must not be empty: BuildPayloads picks a letter modulo the length of this string.
      if (v.empty() || v.find_first_not_of("cdgt") != std::string::npos) {
        return bad("want letters from c, d, g, t");
      }
      o.types = v;
    } else if (name == "duration") {
      if (!absl::ParseDuration(v, &o.duration) || o.duration <= absl::ZeroDuration()) {
        return bad("want a positive duration such as 10s or 1m30s");
      }
      have_stop = true;
    } else if (name == "count") {
      // The count is unsigned, so a negative number already fails to parse. Zero is refused
      // because in Options it means that no count was given.
      if (!absl::SimpleAtoi(v, &o.count) || o.count == 0) return bad("want a positive number");
      have_stop = true;
    } else {
      return UsageError(absl::StrCat("unknown option --", name));
    }
  }
  // Both may be given; the run then ends at whichever is reached first.
  if (!have_stop) return UsageError("one of --duration and --count is required");
  if (o.protocol == "binary" && o.types.find('t') != std::string::npos) {
    return UsageError("the binary protocol has no timer type t");
  }
  // The default port depends on the protocol, so it is filled in only after the whole command line
  // is read. It must also come before "auto" is resolved, which looks at the address.
  if (o.address.empty()) {
    o.address = o.protocol == "text" ? "127.0.0.1:8032" : "127.0.0.1:8034";
  }
  // From here on the network is never "auto", so the checks below also cover a socket chosen by
  // its path: "/x.sock" becomes unix and then needs the binary protocol.
  if (o.network == "auto") o.network = absl::StartsWith(o.address, "/") ? "unix" : "udp";
  if (o.network == "unix" && o.protocol != "binary") {
    return UsageError("the local stream socket carries the binary protocol only");
  }
  if (o.network == "unix" && o.batch > 1) {
    return UsageError("--batch is for datagrams: the local stream socket sends one at a time");
  }
  return o;
}

// Compares when the observations sent so far are due with the time already elapsed. At 500 per
// second, 1500 sent are due at 3 s, so a call 1 s after the start returns 2 s.
absl::Duration Pacer::Wait(uint64_t sent, absl::Time now) const {
  if (rate_ <= 0) return absl::ZeroDuration();
  // When `sent` observations are due: compared in seconds, so no count overflows.
  const double due_at = static_cast<double>(sent) / rate_;
  const double elapsed = absl::ToDoubleSeconds(now - start_);
  if (elapsed >= due_at) return absl::ZeroDuration();
  return absl::Seconds(due_at - elapsed);
}

// The rate is that of successful sends over the whole run, waits included; a run with no
// measurable time shows 0 instead of dividing by zero.
std::string Summary(const Options& o, const Result& r) {
  double secs = absl::ToDoubleSeconds(r.elapsed);
  return absl::StrFormat(
      "loadgen: sent %d observations (%s over %s to %s) in %d %s, %d bytes, %d send errors, "
      "in %.3fs: %.0f observations/s",
      r.observations, o.protocol, o.network, o.address, r.datagrams,
      o.network == "unix" ? "messages" : "datagrams", r.bytes, r.send_errors, secs,
      secs > 0 ? r.observations / secs : 0.0);
}

namespace {

// The payloads to cycle through: every (host, metric) pair once, `per` to a payload, each
// payload holding one host. Binary payloads get their timestamp patched before sending.
struct Payload {
  std::string bytes;
  // How many lines or records `bytes` holds; Run adds it to its totals when the send succeeds.
  int observations;
};

// Payloads never mix hosts, so the last one of each host may be short: 20 metrics at 7 per payload
// give 7, 7 and 6. `limit_per` caps the payload size further. Fails if a payload would exceed the
// listener's buffer.
absl::StatusOr<std::vector<Payload>> BuildPayloads(const Options& o, int limit_per) {
  std::vector<Payload> out;
  int per = std::min(o.per_datagram, limit_per);
  size_t type_i = 0;
  for (int h = 0; h < o.hosts; ++h) {
    uint64_t host = o.first_host + h;
    for (int m0 = 0; m0 < o.metrics; m0 += per) {
      int n = std::min(per, o.metrics - m0);
      std::vector<telemetry::Observation> obs;
      for (int m = m0; m < m0 + n; ++m) {
        // The type counter runs on across payloads and hosts, so a metric can differ in type
        // between hosts: with "cdg" and 100 metrics, metric 0 is c for the first host and d for
        // the second (100 % 3 = 1).
        char type = o.types[type_i++ % o.types.size()];
        obs.push_back({host, absl::StrCat("loadgen.metric", m), (m % 1000) + 0.5,
                       static_cast<uint8_t>(type)});
      }
      Payload p{"", n};
      if (o.protocol == "binary") {
        // Encoded with timestamp 0, since the payload is reused; Run writes the real second before
        // each send.
        absl::Status s = ingest::EncodeObservationsBin(host, 0, obs, &p.bytes);
        if (!s.ok()) return s;
        if (p.bytes.size() > ingest::kBinaryBufferSize) {
          return UsageError(
              absl::StrFormat("a message of %d records is %d bytes, more than the listener's %d", n,
                              p.bytes.size(), ingest::kBinaryBufferSize));
        }
      } else {
        for (const auto& ob : obs) {
          if (host != 0) absl::StrAppend(&p.bytes, host, " ");
          absl::StrAppend(&p.bytes, ob.name, " ", ob.value, ob.type == 't' ? "ms" : "", " ",
                          std::string(1, static_cast<char>(ob.type)), "\n");
        }
        if (p.bytes.size() > ingest::kTextBufferSize) {
          return UsageError(
              absl::StrFormat("a datagram of %d lines is %d bytes, more than the listener's %d", n,
                              p.bytes.size(), ingest::kTextBufferSize));
        }
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Returns a connected descriptor that the caller must close. Both kinds are connected, so later
// sends need no address.
absl::StatusOr<int> Connect(const Options& o) {
  if (o.network == "unix") {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // Strictly shorter than the field, so the zeroed struct still ends the path with a NUL.
    if (o.address.size() >= sizeof sun.sun_path) return UsageError("socket path too long");
    memcpy(sun.sun_path, o.address.data(), o.address.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
      // Saved before close, which may change errno.
      int err = errno;
      if (fd >= 0) close(fd);
      return absl::UnavailableError(
          absl::StrFormat("dial unix %s: %s", o.address, std::strerror(err)));
    }
    return fd;
  }
  // The last colon separates the port, so "[::1]:8032" gives "[::1]" and "8032"; the brackets are
  // then removed for getaddrinfo. An empty host, as in ":8032", means 127.0.0.1.
  size_t colon = o.address.rfind(':');
  if (colon == std::string::npos) return UsageError("address must be host:port");
  std::string host = o.address.substr(0, colon), port = o.address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = o.network == "udp4" ? AF_INET : o.network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return UsageError(absl::StrFormat("address %s: %s", o.address, gai_strerror(gai)));
  }
  // Only the first address returned is tried.
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int err = errno;
    freeaddrinfo(res);
    if (fd >= 0) close(fd);
    return absl::UnavailableError(
        absl::StrFormat("dial %s %s: %s", o.network, o.address, std::strerror(err)));
  }
  freeaddrinfo(res);
  int sndbuf = 4 << 20;
  // A larger buffer absorbs bursts. The result is ignored because the run also works with whatever
  // size the kernel allows.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  return fd;
}

bool SendAll(int fd, const char* p, size_t n, bool stream) {
  // A datagram goes out whole or not at all, so one call is enough; a stream may take part of the
  // message and needs the loop below.
  if (!stream) return send(fd, p, n, 0) == static_cast<ssize_t>(n);
  while (n > 0) {
    // Without MSG_NOSIGNAL, a listener that closed the stream would end the process with SIGPIPE
    // instead of returning an error.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

absl::StatusOr<Result> Run(const Options& o, const std::atomic<bool>* stop) {
  // Built before connecting, so an oversized payload is refused without opening a socket.
  absl::StatusOr<std::vector<Payload>> payloads = BuildPayloads(o, o.per_datagram);
  if (!payloads.ok()) return payloads.status();
  absl::StatusOr<int> fd = Connect(o);
  if (!fd.ok()) return fd.status();
  const bool stream = o.network == "unix";
  const bool binary = o.protocol == "binary";
  const size_t batch_max = stream ? 1 : static_cast<size_t>(std::max(1, o.batch));

  Result r;
  const absl::Time start = absl::Now();
  const absl::Time end =
      o.duration > absl::ZeroDuration() ? start + o.duration : absl::InfiniteFuture();
  const Pacer pacer(o.rate, start);
  // Without a count the target is out of reach, and only the duration, the stop flag or a broken
  // stream ends the loop.
  uint64_t target = o.count > 0 ? o.count : std::numeric_limits<uint64_t>::max();
  size_t next = 0;
  std::string partial;  // the last payload of a counted run, cut to what is still due
  std::vector<std::string_view> batch;
  std::vector<int> counts;
  std::vector<iovec> iov(batch_max);
  std::vector<mmsghdr> msgs(batch_max);
  while (r.observations < target) {
    // Looked at once per pass, so a stop request takes effect after the current send or sleep.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    absl::Time now = absl::Now();
    if (now >= end) break;
    if (absl::Duration wait = pacer.Wait(r.observations, now); wait > absl::ZeroDuration()) {
      // Cut at the end time, so a slow rate cannot make the run overshoot its duration.
      absl::SleepFor(std::min(wait, end - now));
      continue;
    }
    // The next payloads, as many as one call takes and no more observations than are due.
    batch.clear();
    counts.clear();
    uint64_t planned = 0;
    const uint32_t sec = static_cast<uint32_t>(absl::ToUnixSeconds(now));
    while (batch.size() < batch_max && planned < target - r.observations) {
      Payload& p = (*payloads)[next];
      next = (next + 1) % payloads->size();
      if (binary) {  // the current second into the header
        // Big-endian, at bytes 12 to 15: second 1700000000 is written as 65 53 F1 00 in hex. The
        // length stays the same, so views of this payload already in the batch remain valid.
        char be[4] = {static_cast<char>(sec >> 24), static_cast<char>(sec >> 16),
                      static_cast<char>(sec >> 8), static_cast<char>(sec)};
        memcpy(p.bytes.data() + 12, be, 4);
      }
      const uint64_t left = target - r.observations - planned;
      if (left < static_cast<uint64_t>(p.observations)) {
        // The last payload: only as many observations as are still due.
        Options one = o;
        // `left` is below the payload's own count, so the rebuilt set is a single payload. It
        // starts again at the first host and metric 0.
        one.metrics = static_cast<int>(left);
        one.hosts = 1;
        auto last = BuildPayloads(one, one.metrics);
        if (!last.ok()) return last.status();
        partial = (*last)[0].bytes;
        if (binary) memcpy(partial.data() + 12, p.bytes.data() + 12, 4);
        // The batch holds views, which is why `partial` is declared outside the loop and outlives
        // the send.
        batch.push_back(partial);
        counts.push_back(one.metrics);
        break;
      }
      batch.push_back(p.bytes);
      counts.push_back(p.observations);
      planned += p.observations;
    }
    size_t sent = 0;
    if (batch.size() == 1) {
      sent = SendAll(*fd, batch[0].data(), batch[0].size(), stream) ? 1 : 0;
    } else {
      for (size_t i = 0; i < batch.size(); ++i) {
        iov[i] = {const_cast<char*>(batch[i].data()), batch[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // Returns how many datagrams went out before a failure. If the third of 4 fails, it returns
      // 2: two are counted, plus one send error.
      int n = sendmmsg(*fd, msgs.data(), static_cast<unsigned>(batch.size()), 0);
      sent = n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (size_t i = 0; i < sent; ++i) {
      r.observations += counts[i];
      r.datagrams++;
      r.bytes += batch[i].size();
    }
    if (sent < batch.size()) {
      // The datagram at `sent` failed; the rest of this batch is skipped, and only what
      // went out is counted (a counted run goes on until its count is reached).
      r.send_errors++;
      if (stream) break;  // the listener ended the connection
      // A connected UDP socket reports an absent listener this way; the short pause avoids
      // spinning until one appears.
      if (errno == ECONNREFUSED) absl::SleepFor(absl::Milliseconds(1));
    }
  }
  r.elapsed = absl::Now() - start;
  close(*fd);
  return r;
}

}  // namespace rz::loadgen
