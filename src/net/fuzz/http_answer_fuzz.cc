// Feeds arbitrary HTTP answers to the transport: the status line and headers, the body in
// any framing (a length, chunks, the end of the stream) and any content coding, gzip
// decoded on the way as for the API's answers. The server is a loopback listener inside
// this process that writes the answer whole before it reads anything; the transport dials
// it as it dials the API.
//
// Input layout: byte 0 picks the method and whether the transport may decode gzip, byte 1
// the cap of the kept body; the rest is what the server sends.
//
// Whatever the server sends: the kept body never passes the cap, a body stopped at the cap
// says so, an answer decoded from gzip no longer reports that coding, a declared length is
// never negative, and a failure names the method and the URL.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "net/transport.h"
#include "platform/fd.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "http_answer_fuzz: %s\n", what);
    abort();
  }
}

// One loopback listener and its thread for the whole run. For each connection it writes the
// current answer whole, ends its half and reads until the transport closes its end.
class Server {
 public:
  Server() {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    Check(listener_ && bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              listen(listener_.get(), 16) == 0 &&
              getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0,
          "no loopback listener");
    port_ = ntohs(a.sin_port);
    std::thread([this] { Run(); }).detach();
  }
  int port() const { return port_; }

  // The answer to the next connection.
  void Set(absl::string_view answer) {
    std::lock_guard<std::mutex> l(mu_);
    answer_.assign(answer.data(), answer.size());
  }

 private:
  void Run() {
    for (;;) {
      rz::platform::UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string answer;
      {
        std::lock_guard<std::mutex> l(mu_);
        answer = answer_;
      }
      for (size_t off = 0; off < answer.size();) {
        ssize_t n = send(conn.get(), answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      shutdown(conn.get(), SHUT_WR);
      char sink[4096];
      while (recv(conn.get(), sink, sizeof sink, 0) > 0) {
      }
    }
  }

  rz::platform::UniqueFd listener_;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

constexpr const char* kMethods[] = {"GET", "POST", "PUT", "HEAD"};
constexpr size_t kCaps[] = {64, 4096, 1 << 16, rz::net::kMaxResponseBody};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Server* server = new Server();
  server->Set(absl::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));

  rz::net::CurlTransport transport(rz::net::TransportOptions{});
  rz::net::HttpRequest req;
  req.method = kMethods[data[0] & 3];
  req.url = absl::StrCat("http://127.0.0.1:", server->port(),
                         "/api/v2/hosts/42/agents/ro-zavizuvoda/config");
  req.headers = {{"Accept", "application/json"}, {"Connection", "close"}};
  const bool transparent = (data[0] & 4) == 0 && req.method != "HEAD";
  if (!transparent) req.headers.push_back({"Accept-Encoding", "identity"});
  req.max_response_body = kCaps[data[1] & 3];

  absl::StatusOr<rz::net::HttpResponse> r = transport.RoundTrip(req);
  if (!r.ok()) {
    Check(absl::StartsWith(r.status().message(),
                           absl::StrCat(rz::net::MethodOp(req.method), " \"", req.url, "\": ")),
          "a failure that does not name the method and the URL");
    return 0;
  }
  Check(r->body.size() <= req.max_response_body, "the body passed the cap");
  if (absl::IsResourceExhausted(r->body_error)) {
    Check(r->body_error.message() ==
              absl::StrCat("http: response body larger than ", req.max_response_body, " bytes"),
          "a body stopped at the cap does not say so");
  }
  Check(r->content_length >= -1, "a negative declared length");
  // The coding the response reports (its first Content-Encoding) is never a gzip that was
  // decoded already. (A second Content-Encoding header is left as the server sent it.)
  if (transparent) {
    Check(!absl::EqualsIgnoreCase(r->Header("Content-Encoding"), "gzip"),
          "a decoded answer still claims gzip");
  }
  return 0;
}
