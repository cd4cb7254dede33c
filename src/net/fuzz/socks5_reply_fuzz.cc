// Feeds arbitrary replies of a SOCKS5 proxy to the SOCKS5 dialer. The proxy is a
// connection in memory: its reads hand out the input in pieces, its writes are kept.
//
// Input layout: byte 0 picks the credentials and the destination, byte 1 the size of the
// pieces the reads hand out (0: as much as asked for); the rest is what the proxy answers.
//
// Whatever the proxy answers: a failure closes the connection and names the proxy; a
// success reads exactly the replies of the exchange and leaves what follows them (the
// tunnelled stream) unread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/string_view.h"
#include "net/conn.h"
#include "net/dial.h"
#include "net/proxy/proxy.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "socks5_reply_fuzz: %s\n", what);
    abort();
  }
}

// What the proxy connection saw; outlives the connection.
struct Seen {
  std::string in;  // the proxy's answer
  size_t read = 0;
  size_t piece = 0;
  std::string written;
  bool closed = false;
};

class MemConn final : public rz::net::Conn {
 public:
  explicit MemConn(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t len) override {
    if (seen_->closed) return absl::FailedPreconditionError("use of closed network connection");
    if (seen_->read == seen_->in.size()) return absl::OutOfRangeError("EOF");
    size_t n = std::min(len, seen_->in.size() - seen_->read);
    if (seen_->piece != 0) n = std::min(n, seen_->piece);
    std::memcpy(buf, seen_->in.data() + seen_->read, n);
    seen_->read += n;
    return n;
  }
  absl::StatusOr<size_t> Write(absl::string_view data) override {
    if (seen_->closed) return absl::FailedPreconditionError("use of closed network connection");
    seen_->written.append(data.data(), data.size());
    return data.size();
  }
  absl::Status Close() override {
    seen_->closed = true;
    return absl::OkStatus();
  }
  std::string RemoteAddr() const override { return "192.0.2.1:1080"; }
  std::string LocalAddr() const override { return "192.0.2.2:40000"; }
  absl::Status SetDeadline(absl::Time) override { return absl::OkStatus(); }
  absl::Status SetReadDeadline(absl::Time) override { return absl::OkStatus(); }
  absl::Status SetWriteDeadline(absl::Time) override { return absl::OkStatus(); }

 private:
  std::shared_ptr<Seen> seen_;
};

class MemDialer final : public rz::net::Dialer {
 public:
  explicit MemDialer(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  absl::StatusOr<std::unique_ptr<rz::net::Conn>> Dial(absl::string_view,
                                                      absl::string_view) override {
    return std::unique_ptr<rz::net::Conn>(new MemConn(seen_));
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// The length of the replies of a successful exchange that begins `in`, read by the rules
// of RFC 1928 and RFC 1929; nullopt when `in` holds no complete successful exchange.
std::optional<size_t> ExchangeLength(absl::string_view in) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  if (in.size() < 2 || at(0) != 5) return std::nullopt;
  size_t pos = 2;
  if (at(1) == 2) {  // the authentication reply
    if (in.size() < 4 || at(3) != 0) return std::nullopt;
    pos += 2;
  }
  if (in.size() < pos + 4 || at(pos + 1) != 0) return std::nullopt;
  size_t addr = 0;
  switch (at(pos + 3)) {
    case 1:
      addr = 4;
      break;
    case 4:
      addr = 16;
      break;
    case 3:
      if (in.size() < pos + 5) return std::nullopt;
      addr = 1 + at(pos + 4);
      break;
    default:
      return std::nullopt;
  }
  pos += 4 + addr + 2;
  if (in.size() < pos) return std::nullopt;
  return pos;
}

constexpr const char* kDestinations[] = {"10.1.2.3:443", "[2001:db8::1]:443", "api.example.com:443",
                                         "[::ffff:10.1.2.3]:80"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto seen = std::make_shared<Seen>();
  seen->piece = data[1];
  seen->in.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::optional<rz::net::proxy::Auth> auth;
  switch (data[0] & 3) {
    case 1:
      auth = rz::net::proxy::Auth{"user", "pass"};
      break;
    case 2:
      auth = rz::net::proxy::Auth{std::string(300, 'u'), "pass"};  // too long: not offered
      break;
    default:
      break;
  }
  MemDialer forward(seen);
  auto socks = rz::net::proxy::SOCKS5("tcp", "192.0.2.1:1080", auth, &forward);
  auto conn = socks->Dial("tcp", kDestinations[(data[0] >> 2) & 3]);

  Check(!seen->written.empty() && seen->written[0] == 5, "no greeting was sent");
  if (!conn.ok()) {
    Check(seen->closed, "a failed exchange left the connection open");
    Check(absl::StartsWith(conn.status().message(), "proxy: ") &&
              absl::StrContains(conn.status().message(), "192.0.2.1:1080"),
          "a failure that does not name the proxy");
    return 0;
  }
  Check(!seen->closed, "a tunnel came back closed");
  Check(static_cast<unsigned char>(seen->in[1]) != 0xff, "no acceptable method, yet a tunnel");
  std::optional<size_t> length = ExchangeLength(seen->in);
  Check(length.has_value(), "a tunnel without a complete exchange");
  Check(seen->read == *length, "the exchange read more or less than its replies");
  // The tunnel carries on where the replies ended.
  if (seen->read < seen->in.size()) {
    char next;
    Check((*conn)->Read(&next, 1).ok() && next == seen->in[*length], "the tunnel lost bytes");
  }
  return 0;
}
