#include "net/transport.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <fstream>
#include <mutex>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "api/testing/stand_in.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/certs/roots.h"
#include "net/net_log.h"
#include "net/net_setup.h"
#include "net/testing/log_lines.h"

namespace rz::xnet {
namespace {

using ::rz::api_client::testing::ApiStandIn;
using ::rz::api_client::testing::ChildProcess;
using ::rz::api_client::testing::FreePort;
using ::rz::api_client::testing::RawServer;
using ::rz::api_client::testing::ReadHead;
using ::rz::api_client::testing::Reply;
using ::rz::api_client::testing::WaitForPort;
using ::rz::api_client::testing::WriteAll;
using ::rz::xnet::testing::LogLines;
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
  int port = FreePort();
  char dir_tmpl[] = "/tmp/rz-tinyproxy-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  std::string dir = dir_tmpl;
  {
    std::ofstream conf(dir + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\n"
         << "Allow 127.0.0.1\nLogLevel Critical\nUser nobody\nGroup nogroup\n";
  }
  auto proxy = ChildProcess::Start({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  ASSERT_TRUE(proxy.ok());
  ASSERT_TRUE(WaitForPort(port, absl::Seconds(5)));

  ASSERT_TRUE(NetSetup(absl::StrCat("http://127.0.0.1:", port), false, false).ok());
  // 127.0.0.1 is never exempt from a configured proxy; use a name the certificate holds.
  std::string url = absl::StrCat("https://localhost:", api_->port(), "/api/v2/ping");
  for (int i = 0; i < 2; ++i) {
    auto r = Get(*DefaultClient(), url);
    ASSERT_TRUE(r.status.ok()) << r.status;
    EXPECT_EQ(r.response->status_code, 200);
  }
  EXPECT_EQ(api_->RequestCount(), 2u);
  proxy->reset();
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

}  // namespace
}  // namespace rz::xnet
