#include "net/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "api/testing/stand_in.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/certs/roots.h"
#include "net/net_log.h"
#include "net/net_setup.h"
#include "net/testing/log_lines.h"
#include "platform/fd.h"

namespace rz::net {
namespace {

using ::rz::api::testing::ApiStandIn;
using ::rz::api::testing::ChildProcess;
using ::rz::api::testing::RawServer;
using ::rz::api::testing::ReadHead;
using ::rz::api::testing::ReadN;
using ::rz::api::testing::Reply;
using ::rz::api::testing::WriteAll;
using ::rz::net::testing::LogLines;
using ::testing::HasSubstr;
using ::testing::Not;

HttpResult Get(HttpClient& client, const std::string& url) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  return client.Do(req);
}

std::shared_ptr<HttpClient> ClientWith(TransportOptions opts,
                                       absl::Duration timeout = absl::Seconds(10)) {
  return std::make_shared<HttpClient>(
      std::make_shared<LogTransport>(std::make_shared<CurlTransport>(std::move(opts))), timeout,
      true);
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ApiStandIn::Start(ApiStandIn::Scheme::kHttps);
    ASSERT_TRUE(s.ok()) << s.status();
    api_ = std::move(*s);
    api_->SetDefault({.status = 200, .body = "{}"});
    const char* old = getenv("SSL_CERT_FILE");
    if (old) old_cert_file_ = old;
    // The test CA stands in for the operating system's store.
    setenv("SSL_CERT_FILE", api_->ca()->ca_file().c_str(), 1);
  }
  void TearDown() override {
    if (old_cert_file_) {
      setenv("SSL_CERT_FILE", old_cert_file_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    ASSERT_TRUE(NetSetup("", false, false).ok());
  }
  std::string Url() const { return api_->BaseUri() + "/v2/ping"; }

  std::unique_ptr<ApiStandIn> api_;
  std::optional<std::string> old_cert_file_;
};

TEST_F(Tls, OperatingSystemStoreEmbeddedBundleAndSkipCerts) {
  ASSERT_TRUE(NetSetup("", false, false).ok());
  auto r = Get(*DefaultClient(), Url());
  ASSERT_TRUE(r.status.ok()) << r.status;
  EXPECT_EQ(r.response->status, "200 OK");

  // Only the embedded public roots: the test CA is unknown there.
  ASSERT_TRUE(NetSetup("", true, false).ok());
  r = Get(*DefaultClient(), Url());
  ASSERT_FALSE(r.status.ok());
  EXPECT_THAT(std::string(r.status.message()), HasSubstr("Get \"" + Url() + "\": "));
  EXPECT_THAT(std::string(r.status.message()), HasSubstr("certificate"));

  // No checking at all, even with the embedded bundle.
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(NetSetup("", true, true).ok());
  r = Get(*DefaultClient(), Url());
  EXPECT_TRUE(r.status.ok()) << r.status;
  EXPECT_EQ(api_->RequestCount(), 2u);
}

TEST_F(Tls, HostNameIsChecked) {
  ASSERT_TRUE(NetSetup("", false, false).ok());
  // The certificate names 127.0.0.1, ::1 and localhost; 127.0.0.2 reaches the same server.
  std::string other = absl::StrCat("https://127.0.0.2:", api_->port(), "/api/v2/ping");
  auto r = Get(*DefaultClient(), other);
  ASSERT_FALSE(r.status.ok());
  EXPECT_THAT(std::string(r.status.message()), HasSubstr("127.0.0.2"));
}

TEST(EmbeddedRoots, BundleHoldsPublicRoots) {
  EXPECT_GT(CountPemCertificates(EmbeddedRootBundle()), 100);
  EXPECT_EQ(CountPemCertificates("not a certificate"), 0);
}

TEST(NetSetup, RejectsBadProxyUris) {
  EXPECT_EQ(NetSetup("ftp://proxy:21", false, false).message(), "unknown scheme ftp");
  EXPECT_EQ(NetSetup("socks5://proxyhost:0", false, false).message(),
            "proxy: invalid port in proxyhost:0");
  EXPECT_FALSE(NetSetup("::nope", false, false).ok());
  EXPECT_TRUE(NetSetup("socks5://proxyhost", false, false).ok());
  EXPECT_TRUE(NetSetup("", false, false).ok());
}

// HTTPS through a real HTTP CONNECT proxy.
TEST_F(Tls, ThroughHttpConnectProxy) {
  char dir_tmpl[] = "/tmp/rz-tinyproxy-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  std::string dir = dir_tmpl;
  // The proxy's own listener, not whatever took a port picked as free.
  auto proxy = ChildProcess::StartListening([&dir](int port) -> std::vector<std::string> {
    std::ofstream conf(dir + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\n"
         << "Allow 127.0.0.1\nLogLevel Critical\nUser nobody\nGroup nogroup\n";
    return {"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"};
  });
  ASSERT_TRUE(proxy.ok()) << proxy.status();
  const int port = proxy->port;

  ASSERT_TRUE(NetSetup(absl::StrCat("http://127.0.0.1:", port), false, false).ok());
  // 127.0.0.1 is never exempt from a configured proxy; use a name the certificate holds.
  std::string url = absl::StrCat("https://localhost:", api_->port(), "/api/v2/ping");
  for (int i = 0; i < 2; ++i) {
    auto r = Get(*DefaultClient(), url);
    ASSERT_TRUE(r.status.ok()) << r.status;
    EXPECT_EQ(r.response->status_code, 200);
  }
  EXPECT_EQ(api_->RequestCount(), 2u);
  proxy->process.reset();
  std::remove((dir + "/tinyproxy.conf").c_str());
  rmdir(dir.c_str());
}

// Large bodies through wrapped connections (the socket pair and its pump).
TEST_F(Tls, WrappedConnectionsCarryLargeBodies) {
  SetConnRWTimeout(absl::Seconds(5));
  ASSERT_TRUE(NetSetup("", false, false).ok());
  std::string big(3 << 20, 'x');
  for (int i = 0; i < 2; ++i) {
    HttpRequest req;
    req.method = "POST";
    req.url = Url();
    req.headers.push_back({"Content-Type", "application/octet-stream"});
    auto pos = std::make_shared<size_t>(0);
    req.body = [&big, pos](char* buf, size_t len) -> absl::StatusOr<size_t> {
      size_t n = std::min(len, big.size() - *pos);
      memcpy(buf, big.data() + *pos, n);
      *pos += n;
      return n;
    };
    req.content_length = i == 0 ? static_cast<int64_t>(big.size()) : -1;
    req.rewind = [pos] {
      *pos = 0;
      return true;
    };
    auto r = DefaultClient()->Do(req);
    ASSERT_TRUE(r.status.ok()) << r.status;
    EXPECT_EQ(r.response->status_code, 200) << r.response->body;
  }
  SetConnRWTimeout(absl::ZeroDuration());
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body.size(), big.size());
  EXPECT_EQ(reqs[1].body.size(), big.size());
  EXPECT_EQ(reqs[1].Header("Transfer-Encoding"), "chunked");
}

// Gzip of `n` zero bytes: a small answer that inflates enormously.
std::string GzipBomb(size_t n) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0'), out(64 << 10, '\0'), bomb;
  for (size_t left = n; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      size_t take = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(take);
      left -= take;
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_NO_FLUSH);
    bomb.append(out.data(), out.size() - z.avail_out);
  }
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    r = deflate(&z, Z_FINISH);
    bomb.append(out.data(), out.size() - z.avail_out);
  } while (r != Z_STREAM_END);
  deflateEnd(&z);
  return bomb;
}

// A huge answer and a gzip bomb keep at most the cap in memory, end in an error and leave
// the transport usable.
TEST_F(Tls, AnswersAreCappedAlsoAfterDecoding) {
  ASSERT_TRUE(NetSetup("", false, false).ok());
  std::string bomb = GzipBomb(size_t{256} << 20);
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  api_->Enqueue({.status = 200,
                 .body = std::string(1 << 20, 'x'),
                 .content_type = "application/octet-stream",
                 .repeat = 100});  // 100 MiB
  api_->Enqueue({.status = 200,
                 .body = bomb,
                 .content_type = "application/octet-stream",
                 .headers = {{"Content-Encoding", "gzip"}}});
  for (const char* what : {"100 MiB", "gzip bomb"}) {
    SCOPED_TRACE(what);
    auto r = Get(*DefaultClient(), Url());
    ASSERT_TRUE(r.status.ok()) << r.status;  // the headers arrived
    EXPECT_LE(r.response->body.size(), kMaxResponseBody);
    EXPECT_EQ(r.response->body_error.message(),
              absl::StrCat("http: response body larger than ", kMaxResponseBody, " bytes"));
  }
  auto r = Get(*DefaultClient(), Url());
  ASSERT_TRUE(r.status.ok()) << r.status;
  EXPECT_EQ(r.response->body, "{}");
}

// A server that reads the request and then says nothing.
std::unique_ptr<RawServer> Stalling() {
  auto s = RawServer::Start([](int fd, const chan::Signal& stop) {
    std::string head;
    ReadHead(fd, &head);
    stop.Wait();
  });
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

TEST(Timeouts, StalledReadWithReadWriteTimeOutIsAnIOTimeout) {
  auto server = Stalling();
  SetConnRWTimeout(absl::Milliseconds(200));
  TransportOptions opts;
  auto client = ClientWith(opts);
  auto r = Get(*client, "http://" + server->Address() + "/api/v2/x");
  SetConnRWTimeout(absl::ZeroDuration());
  ASSERT_FALSE(r.status.ok());
  EXPECT_THAT(std::string(r.status.message()),
              ::testing::StartsWith(
                  absl::StrCat("Get \"http://", server->Address(), "/api/v2/x\": read tcp ")));
  EXPECT_THAT(std::string(r.status.message()), ::testing::EndsWith(": i/o timeout"));
}

TEST(Timeouts, ResponseHeaderTimeOutIsNotAnIOTimeout) {
  auto server = Stalling();
  TransportOptions opts;
  opts.response_header_timeout = absl::Milliseconds(200);
  auto client = ClientWith(opts);
  auto r = Get(*client, "http://" + server->Address() + "/api/v2/x");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.message(), "Get \"http://" + server->Address() +
                                    "/api/v2/x\": net/http: timeout awaiting response headers");
  EXPECT_THAT(std::string(r.status.message()), Not(HasSubstr("i/o timeout")));
}

TEST(Timeouts, TlsHandshakeTimeOutIsNotAnIOTimeout) {
  auto server = Stalling();  // accepts, never answers the client hello
  TransportOptions opts;
  opts.tls_handshake_timeout = absl::Milliseconds(200);
  auto client = ClientWith(opts);
  auto r = Get(*client, "https://" + server->Address() + "/api/v2/x");
  EXPECT_EQ(r.status.message(),
            "Get \"https://" + server->Address() + "/api/v2/x\": net/http: TLS handshake timeout");
}

TEST(Timeouts, ClientTimeOutCancelsThroughTheLoggingTransport) {
  LogLines log;
  auto server = Stalling();
  auto client = ClientWith(TransportOptions{}, absl::Milliseconds(200));
  auto r = Get(*client, "http://" + server->Address() + "/api/v2/x?a=1");
  ASSERT_FALSE(r.status.ok());
  EXPECT_THAT(std::string(r.status.message()),
              HasSubstr("context deadline exceeded (Client.Timeout exceeded while awaiting "
                        "headers)"));
  EXPECT_THAT(std::string(r.status.message()), Not(HasSubstr("i/o timeout")));
  auto warns = log.At(LogLevel::kWarn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0], "Cancelling request with uri \"/api/v2/x?a=1\"");
  EXPECT_THAT(warns[1],
              HasSubstr("Request with uri \"/api/v2/x?a=1\" successfully cancelled after "));
  EXPECT_TRUE(log.At(LogLevel::kInfo).empty());  // no stack dump
}

TEST(Timeouts, StackDumpListsEveryThreadInHexOnlyWhenAsked) {
  LogLines log;
  DumpStack();
  EXPECT_TRUE(log.At(LogLevel::kInfo).empty());
  SetStackDumpOnCancel(true);
  DumpStack();
  SetStackDumpOnCancel(false);
  auto infos = log.At(LogLevel::kInfo);
  ASSERT_EQ(infos.size(), 1u);
  std::string text;
  for (size_t i = 0; i + 1 < infos[0].size(); i += 2) {
    int byte = 0;
    ASSERT_TRUE(absl::SimpleHexAtoi(infos[0].substr(i, 2), &byte)) << infos[0].substr(i, 2);
    text.push_back(static_cast<char>(byte));
  }
  EXPECT_EQ(text.rfind("thread ", 0), 0u) << text;
  EXPECT_THAT(text, HasSubstr("#0 "));
}

TEST(Transport, RedirectsAreRefusedAndBodiesEndingEarlyAreReported) {
  auto server = RawServer::Start([](int fd, const chan::Signal&) {
    std::string head;
    while (ReadHead(fd, &head)) {
      if (head.find("/moved") != std::string::npos) {
        WriteAll(fd, "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
      } else {
        WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        shutdown(fd, SHUT_WR);
        return;
      }
    }
  });
  ASSERT_TRUE(server.ok());
  auto client = ClientWith(TransportOptions{});
  std::string base = "http://" + (*server)->Address();
  auto r = Get(*client, base + "/moved");
  EXPECT_EQ(r.status.message(),
            "Get \"" + base + "/moved\": api-client does not follow HTTP redirects");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status_code, 302);

  r = Get(*client, base + "/short");
  ASSERT_TRUE(r.status.ok()) << r.status;
  EXPECT_EQ(r.response->content_length, 10);
  EXPECT_EQ(r.response->body, "abc");
  EXPECT_EQ(r.response->body_error.message(), "unexpected EOF");
}

// The descriptors this process holds.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// Wrapped connections reach libcurl through a relay (a loopback pair and its threads). When
// making the relay fails part-way (here for want of descriptors, at every possible step),
// the request fails and every descriptor made for it is closed again.
TEST(Relay, FailedSetUpsLeaveNoDescriptorOpen) {
  // A listener that never accepts: connections complete in its backlog, nothing answers.
  platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener.get(), 64), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = absl::StrCat("http://127.0.0.1:", ntohs(a.sin_port), "/api/v2/x");

  SetConnRWTimeout(absl::Seconds(5));
  auto client = ClientWith(TransportOptions{}, absl::Milliseconds(300));
  EXPECT_FALSE(Get(*client, url).status.ok());  // the first request loads what it needs
  const std::set<int> before = OpenDescriptors();
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  for (int spare = 0; spare <= 10; ++spare) {
    SCOPED_TRACE(spare);
    // The limit that leaves exactly `spare` descriptors free.
    int limit = 0;
    for (int free_seen = 0;; ++limit) {
      if (before.count(limit) == 0 && free_seen++ == spare) break;
    }
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto r = Get(*client, url);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(OpenDescriptors(), before);
  }
  SetConnRWTimeout(absl::ZeroDuration());
}

// Passwords in URLs are never shown: not in errors, not in the trace of libcurl, which
// also never shows an authorisation header.
TEST(Transport, SecretsStayOutOfErrorsAndTraces) {
  auto client = ClientWith(TransportOptions{});
  auto r = Get(*client, "http://agent:s3cret@127.0.0.1:1/api/v2/x");
  ASSERT_FALSE(r.status.ok());
  EXPECT_THAT(std::string(r.status.message()),
              ::testing::StartsWith("Get \"http://agent:xxxxx@127.0.0.1:1/api/v2/x\": "));
  EXPECT_THAT(std::string(r.status.message()), Not(HasSubstr("s3cret")));
  EXPECT_THAT(std::string(NetSetup("socks5://u:s3cret@proxy:x1", false, false).message()),
              Not(HasSubstr("s3cret")));

  auto api = ApiStandIn::Start();
  ASSERT_TRUE(api.ok());
  char path[] = "/tmp/rz-trace-XXXXXX";
  platform::UniqueFd trace(mkstemp(path));
  ASSERT_TRUE(trace);
  platform::UniqueFd saved(dup(STDERR_FILENO));
  setenv("RZ_CURL_VERBOSE", "1", 1);
  dup2(trace.get(), STDERR_FILENO);
  HttpRequest req;
  req.method = "GET";
  req.url = (*api)->BaseUri() + "/v2/traced";
  req.headers = {{"Authorization", "Bearer tok-s3cret"}};
  auto traced = client->Do(req);
  dup2(saved.get(), STDERR_FILENO);
  unsetenv("RZ_CURL_VERBOSE");
  ASSERT_TRUE(traced.status.ok()) << traced.status;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);
  EXPECT_THAT(text, HasSubstr("> GET /api/v2/traced HTTP/1.1"));
  EXPECT_THAT(text, HasSubstr("> Authorization: [redacted]"));
  EXPECT_THAT(text, HasSubstr("< HTTP/1.1 200 OK"));
  EXPECT_THAT(text, Not(HasSubstr("tok-s3cret")));
  EXPECT_EQ((*api)->Requests().at(0).Header("Authorization"), "Bearer tok-s3cret");
}

// A POST body over a kept-alive connection that the server drops: libcurl sends the
// request again on a fresh connection, and the body must start over whole; a body that
// cannot start over fails the request instead of hanging it.
TEST(Transport, RetryOnAFreshConnectionSendsTheWholeBodyAgain) {
  std::mutex mu;
  std::vector<std::string> bodies;  // as the server read them
  std::atomic<int> second_sent{0};
  auto server = RawServer::Start([&](int fd, const chan::Signal&) {
    std::string head, body;
    while (ReadHead(fd, &head)) {
      size_t at = head.find("Content-Length: ");
      size_t n = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      if (!ReadN(fd, n, &body)) return;
      if (head.find("POST /second") != std::string::npos && ++second_sent % 2 == 1) {
        // The kept-alive connection dies under the request's first try, before any answer.
        shutdown(fd, SHUT_RDWR);
        return;
      }
      {
        std::lock_guard<std::mutex> l(mu);
        bodies.push_back(body);
      }
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  ASSERT_TRUE(server.ok());
  auto client = ClientWith(TransportOptions{});
  const std::string base = "http://" + (*server)->Address();
  auto post = [&](const std::string& path, const std::string& payload, bool rewindable) {
    HttpRequest req;
    req.method = "POST";
    req.url = base + path;
    req.headers = {{"Content-Type", "application/json"}};
    auto pos = std::make_shared<size_t>(0);
    req.body = [payload, pos](char* buf, size_t len) -> absl::StatusOr<size_t> {
      size_t n = std::min(len, payload.size() - *pos);
      memcpy(buf, payload.data() + *pos, n);
      *pos += n;
      return n;
    };
    req.content_length = static_cast<int64_t>(payload.size());
    if (rewindable) {
      req.rewind = [pos] {
        *pos = 0;
        return true;
      };
    }
    return client->Do(req);
  };
  const std::string second(4000, 's');
  ASSERT_TRUE(post("/first", "{\"n\":1}", true).status.ok());
  auto r = post("/second", second, true);
  ASSERT_TRUE(r.status.ok()) << r.status;
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], "{\"n\":1}");
    EXPECT_EQ(bodies[1], second);  // whole, from its first byte
    bodies.clear();
  }
  // The same without a way to start over.
  ASSERT_TRUE(post("/first", "{\"n\":1}", true).status.ok());
  r = post("/second", second, false);
  EXPECT_FALSE(r.status.ok());
}

TEST(ConnOpError, OnlyOurDeadlineIsAnIOTimeout) {
  absl::Status ours = ConnOpError("read", "127.0.0.1:1", "127.0.0.1:2", kDeadlinePassed, false);
  EXPECT_EQ(ours.message(), "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  EXPECT_TRUE(IsTimeout(ours));
  // Unanswered keep-alive probes or retransmissions: a dead peer, in the system's words.
  absl::Status kernel = ConnOpError("write", "127.0.0.1:1", "127.0.0.1:2", ETIMEDOUT, false);
  EXPECT_EQ(kernel.message(), "write tcp 127.0.0.1:1->127.0.0.1:2: Connection timed out");
  EXPECT_FALSE(IsTimeout(kernel));
  EXPECT_EQ(ConnOpError("read", "a", "b", EBADF, true).message(),
            "read tcp a->b: use of closed network connection");
}

}  // namespace
}  // namespace rz::net
