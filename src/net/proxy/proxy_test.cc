/*
 * Exercises proxy selection and the SOCKS5 client at three levels. The selection tests hand
 * FromURL and FromEnvironment a dialer that fails with a known name, so they can tell which dialer
 * was picked without using the network. The protocol tests run the client against ScriptedPeer,
 * which sends canned replies and logs the client's bytes under a mutex for comparison once Dial
 * has returned. The last test sends HTTP requests through a real proxy process and changes the
 * process-wide network set-up as it goes. Environment variables are process-wide too, so tests
 * that set them hold a ScopedEnv.
 */
#include "net/proxy/proxy.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "api/testing/stand_in.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/dial.h"
#include "net/net_setup.h"
#include "net/transport.h"

namespace rz::net::proxy {
namespace {

using ::rz::api::testing::ApiStandIn;
using ::rz::api::testing::ChildProcess;
using ::rz::api::testing::RawServer;
using ::rz::api::testing::ReadN;
using ::rz::api::testing::WriteAll;
using ::testing::HasSubstr;

// A dialer that records what it was asked to dial and fails.
class RecordingDialer : public Dialer {
 public:
  explicit RecordingDialer(std::string name) : name_(std::move(name)) {}
  absl::StatusOr<std::unique_ptr<Conn>> Dial(absl::string_view network,
                                             absl::string_view address) override {
    // Copied, because the view need not outlive the call.
    last_ = std::string(address);
    // The name is the whole message, so a status that reads "direct" proves the call reached this
    // dialer.
    return absl::UnavailableError(name_);
  }
  std::string name_, last_;
};

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Clears the listed variables before applying vars, so that a proxy configured on the machine
  // running the tests cannot leak in. Only names in this list are saved and restored; a test that
  // sets some other variable would leave it behind.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
                          "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      const char* old = getenv(n);
      // The value is copied before unsetenv, which may invalidate getenv's pointer. nullopt keeps
      // "not set" apart from "set to an empty string".
      saved_.emplace_back(n, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(n);
    }
    // Must follow the loop, which would otherwise save the test's values as the old ones and then
    // unset them.
    for (auto [n, v] : vars) setenv(n, v, 1);
  }
  // Also undoes later setenv calls in the test body, as long as they touch the saved names.
  ~ScopedEnv() {
    for (auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(FromURL, Table) {
  RecordingDialer fwd("fwd");
  struct Case {
    const char* url;
    // Compared with the error message when FromURL fails and with the proxy address when it
    // succeeds. A bad row that is wrongly accepted still fails the test: an address such as
    // "proxyhost:0" is not the error text.
    const char* addr_or_error;
    const char* user;
  } cases[] = {
      {"socks5://proxyhost", "proxyhost:1080", ""},
      {"socks://proxyhost:3128", "proxyhost:3128", ""},
      {"socks5://u:p@proxyhost:9", "proxyhost:9", "u"},
      {"SOCKS5://[::1]", "[::1]:1080", ""},
      {"socks5://proxyhost:", "proxyhost:1080", ""},  // an empty port is no port
      {"socks5://proxyhost:0", "proxy: invalid port in proxyhost:0", ""},
      {"socks5://proxyhost:70000", "proxy: invalid port in proxyhost:70000", ""},
      {"http://proxyhost:8080", "proxy: unknown scheme: http", ""},
      {"socks5:///path", "proxy: invalid URL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = net::ParseUrl(c.url);
    // The bad rows must parse as well: a missing host, port 0 and port 70000 are for FromURL to
    // refuse, not for the parser.
    ASSERT_TRUE(url.ok()) << url.status();
    auto d = FromURL(&*url, &fwd);
    if (!d.ok()) {
      EXPECT_EQ(d.status().message(), c.addr_or_error);
      continue;
    }
    // A borrowed view of the dialer that d owns; addr() and user() are read through the concrete
    // type.
    auto* s = dynamic_cast<Socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.addr_or_error);
    EXPECT_EQ(s->user(), c.user);
    EXPECT_EQ(url->host, c.addr_or_error);  // the URL itself gets the default port
  }
  EXPECT_EQ(FromURL(nullptr, &fwd).status().message(), "proxy: invalid URL");
}

// The rows fix the order of lookup. SOCKS_SERVER beats ALL_PROXY; an http URL in ALL_PROXY is
// passed over, so all_proxy gives lower:5; and SOCKS_SERVER=bad:0 has an invalid port, so
// ALL_PROXY supplies next:8.
TEST(FromEnvironment, Table) {
  RecordingDialer direct("direct");
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* want;  // proxy address, or "" for none (the direct dialer)
  } cases[] = {
      {{}, ""},
      {{{"SOCKS_SERVER", "proxyhost:1080"}, {"ALL_PROXY", "socks5://other:1"}}, "proxyhost:1080"},
      {{{"ALL_PROXY", "http://webproxy:3128"}}, ""},
      {{{"ALL_PROXY", "http://webproxy:3128"}, {"all_proxy", "socks5://lower:5"}}, "lower:5"},
      {{{"ALL_PROXY", "socks5://up:7"}}, "up:7"},
      {{{"SOCKS_SERVER", "bad:0"}, {"ALL_PROXY", "socks5://next:8"}}, "next:8"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so no row sees the variables of the one before. It starts empty
    // because a row's vector cannot become an initializer_list; the loop below sets the variables,
    // and the destructor removes them.
    ScopedEnv env({});
    for (auto [n, v] : c.env) setenv(n, v, 1);
    auto d = FromEnvironment(&direct);
    if (std::string(c.want).empty()) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    // With NO_PROXY cleared the result is the bare Socks5, not the PerHost wrapper that the next
    // test expects.
    auto* s = dynamic_cast<Socks5*>(d.get());
    ASSERT_NE(s, nullptr) << c.want;
    EXPECT_EQ(s->addr(), c.want);
  }
}

TEST(FromEnvironment, NoProxyListBypassesNetworksZonesAndHosts) {
  RecordingDialer direct("direct");
  ScopedEnv env({{"ALL_PROXY", "socks5://127.0.0.1:1"},
                 {"NO_PROXY", " 10.0.0.0/8, *.corp ,db1., 300.1.1.1/40, 192.168.7.7"}});
  auto d = FromEnvironment(&direct);
  auto* per_host = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(per_host, nullptr);
  for (const char* host :
       {"10.1.2.3", "db.corp", "corp", "db1", "192.168.7.7", "::ffff:10.9.9.9"}) {
    EXPECT_EQ(per_host->DialerForRequest(host), &direct) << host;
  }
  for (const char* host : {"db2", "11.1.2.3", "corp.example", "DB.CORP", "xcorp"}) {
    // A zone matches only at the end of a name and on a label boundary, hence corp.example and
    // xcorp go to the proxy. DB.CORP does too, since matching is case-sensitive.
    EXPECT_NE(per_host->DialerForRequest(host), &direct) << host;
  }
  // Dialing a bypassed host goes to the direct dialer with the whole address.
  EXPECT_EQ(per_host->Dial("tcp", "db1:443").status().message(), "direct");
  EXPECT_EQ(direct.last_, "db1:443");
  EXPECT_FALSE(per_host->Dial("tcp", "no-port").ok());
}

// A scripted SOCKS5 peer: records what the client sends and answers from a script.
struct ScriptedPeer {
  // Guards received, which the server's handler appends to while the test reads it. The script
  // fields have no lock, so set them before Start.
  std::mutex mu;
  std::string received;
  // Answers, in order: after the greeting, after the auth request (if any), after the
  // connect request.
  std::string greeting_reply = std::string("\x05\x00", 2);
  // Sent only when greeting_reply selects method 2. A zero second byte accepts the credentials;
  // another value rejects them.
  std::string auth_reply = std::string("\x01\x00", 2);
  std::string connect_reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  // Bytes from the destination, sent right behind the connect reply.
  std::string tunnel;
  // Accepts and then says nothing until the server stops.
  bool silent = false;
  // The last member, so it is destroyed first, while the mutex and strings its handler reaches
  // through this still exist.
  std::unique_ptr<RawServer> server;

  // Plays the script on a connection: greeting, optional password exchange, connect request,
  // reply. Each message is recorded before it is answered, so once Dial has seen an answer,
  // Received() already holds the bytes that led to it.
  void Start() {
    auto s = RawServer::Start([this](int fd, const chan::Signal& stop) {
      if (silent) return stop.Wait();
      std::string head;
      if (!ReadN(fd, 2, &head)) return;
      std::string methods;
      // The second greeting byte counts the methods that follow. The cast, here and for the
      // lengths below, keeps values above 127 from turning negative where char is signed.
      if (!ReadN(fd, static_cast<unsigned char>(head[1]), &methods)) return;
      Record(head + methods);
      // 0xff means that no offered method is acceptable, so the dialogue ends here.
      if (!WriteAll(fd, greeting_reply) || greeting_reply[1] == '\xff') return;
      if (greeting_reply[1] == 2) {
        std::string a, user, plen, pass;
        // Each length has to be read before the field it measures, and || keeps that order. For
        // bob and pw the reads take 01 03, then bob, then 02, then pw.
        if (!ReadN(fd, 2, &a) || !ReadN(fd, static_cast<unsigned char>(a[1]), &user) ||
            !ReadN(fd, 1, &plen) || !ReadN(fd, static_cast<unsigned char>(plen[0]), &pass)) {
          return;
        }
        Record(a + user + plen + pass);
        if (!WriteAll(fd, auth_reply)) return;
      }
      std::string req, addr;
      if (!ReadN(fd, 4, &req)) return;
      // Address length by type: 4 bytes for IPv4 (1), 16 for IPv6 (4). A name (3) carries its own
      // length byte, read below.
      size_t n = req[3] == 1 ? 4 : req[3] == 4 ? 16 : 0;
      if (req[3] == 3) {
        std::string l;
        if (!ReadN(fd, 1, &l)) return;
        // Kept with the header so that the record matches the client's bytes exactly.
        req += l;
        n = static_cast<unsigned char>(l[0]);
      }
      // The 2 extra bytes are the port: api.example has length 11, so 13 bytes are read.
      if (!ReadN(fd, n + 2, &addr)) return;
      Record(req + addr);
      // Reply and tunnel go out in one write, so both may be waiting when the client reads. A
      // client that reads past the bound address would swallow tunnel bytes.
      WriteAll(fd, connect_reply + tunnel);
      // Ends the stream for the client, so a short reply shows up as end of file, not as a wait.
      shutdown(fd, SHUT_WR);
    });
    ASSERT_TRUE(s.ok());
    server = std::move(*s);
  }
  void Record(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    received += s;
  }
  std::string Received() {
    std::lock_guard<std::mutex> l(mu);
    return received;
  }
};

TEST(Socks5, SendsIPv4DestinationAndCredentials) {
  ScriptedPeer peer;
  peer.greeting_reply = std::string("\x05\x02", 2);
  peer.Start();
  // Lent to d as a raw pointer. Declared before d, it is destroyed after it.
  auto direct = net::GetDialer();
  auto d = SOCKS5("tcp", peer.server->Address(), Auth{"bob", "pw"}, direct.get());
  auto conn = d->Dial("tcp", "10.1.2.3:443");
  ASSERT_TRUE(conn.ok()) << conn.status();
  // The literal is split because a hex escape swallows following hex digits: "\x03bob" would take
  // the b. The explicit length, 22, keeps the zero bytes. Port 443 is 01 bb.
  EXPECT_EQ(peer.Received(), std::string("\x05\x02\x00\x02"
                                         "\x01\x03"
                                         "bob\x02pw"
                                         "\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb",
                                         4 + 2 + 3 + 1 + 2 + 10));
}

TEST(Socks5, LongUserNameOffersNoAuthenticationAndNamesGoAsNames) {
  ScriptedPeer peer;
  peer.Start();
  auto direct = net::GetDialer();
  // 300 bytes do not fit the one-byte length field, so the client must offer method 0 alone
  // instead of sending a truncated name.
  auto d = SOCKS5("tcp", peer.server->Address(), Auth{std::string(300, 'u'), "pw"}, direct.get());
  auto conn = d->Dial("tcp", "api.example:8443");
  ASSERT_TRUE(conn.ok()) << conn.status();
  // The name travels unresolved as type 3 with length 0b (11), and port 8443 is 20 fb.
  EXPECT_EQ(peer.Received(), std::string("\x05\x01\x00"
                                         "\x05\x01\x00\x03\x0b"
                                         "api.example\x20\xfb",
                                         3 + 5 + 11 + 2));
}

// Rows with an empty connect fail before a connect reply matters. Reply code 5 is a refused
// connection, while 9 lies beyond the codes SOCKS5 defines and so reads as an unknown error.
TEST(Socks5, FailureReplies) {
  struct Case {
    std::string greeting, connect, want;
  } cases[] = {
      {std::string("\x05\xff", 2), "", "requires authentication"},
      {std::string("\x04\x00", 2), "", "has unexpected version 4"},
      {std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01", 4),
       "failed to connect: connection refused"},
      {std::string("\x05\x00", 2), std::string("\x05\x09\x00\x01", 4),
       "failed to connect: unknown error"},
      {std::string("\x05\x00", 2), std::string("\x05\x00\x00\x07", 4),
       "got unknown address type 7 from SOCKS5 proxy at "},
      {std::string("\x05\x00", 2), std::string("\x05\x00\x00\x01\x01", 5),
       "failed to read address from SOCKS5 proxy at "},
      {std::string("\x05\x02", 2), "", "rejected username/password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScriptedPeer peer;
    peer.greeting_reply = c.greeting;
    // Refuses in every row, but is sent only where the greeting selects method 2, which is the
    // last one.
    peer.auth_reply = std::string("\x01\x01", 2);
    // The five-byte reply holds one of the six address and port bytes; the peer's half-close then
    // makes the client's read fail.
    peer.connect_reply = c.connect;
    peer.Start();
    auto direct = net::GetDialer();
    auto d = SOCKS5("tcp", peer.server->Address(), Auth{"u", "p"}, direct.get());
    auto conn = d->Dial("tcp", "db.corp:5432");
    ASSERT_FALSE(conn.ok());
    EXPECT_THAT(std::string(conn.status().message()), HasSubstr(c.want));
    EXPECT_THAT(std::string(conn.status().message()),
                HasSubstr("SOCKS5 proxy at " + peer.server->Address()));
  }
}

// The bound address of the connect reply is read by its type's length exactly: the
// destination's first bytes behind it reach the caller intact.
TEST(Socks5, BoundAddressesOfEveryTypeLeaveTheTunnelledBytesIntact) {
  struct Case {
    const char* name;
    // The IPv6 reply has 16 address bytes (::1) and port 443; the name reply has length 11, the
    // name and port 8080 (1f 90). Pieces with zero bytes need an explicit length or a count.
    std::string reply;
  } cases[] = {
      {"IPv6", std::string("\x05\x00\x00\x04", 4) + std::string(15, '\0') + "\x01" + "\x01\xbb"},
      {"name", std::string("\x05\x00\x00\x03\x0b", 5) + "proxy.local" + "\x1f\x90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.connect_reply = c.reply;
    peer.tunnel = "HTTP/1.1 200 OK\r\n";
    peer.Start();
    auto direct = net::GetDialer();
    auto d = SOCKS5("tcp", peer.server->Address(), std::nullopt, direct.get());
    auto conn = d->Dial("tcp", "api.example:443");
    ASSERT_TRUE(conn.ok()) << conn.status();
    std::string got(peer.tunnel.size(), '\0');
    // ReadFull, since a single Read may return only part of the text.
    ASSERT_TRUE(net::ReadFull(**conn, got.data(), got.size()).ok());
    EXPECT_EQ(got, peer.tunnel);
    char more;
    EXPECT_TRUE(net::IsEof((*conn)->Read(&more, 1).status()));  // nothing else was left
  }
}

// A proxy that accepts and then never answers holds no caller for longer than the set-up
// bound, nor past the request's own deadline.
TEST(Socks5, SilentProxyFailsWithinTheSetupBound) {
  ScriptedPeer peer;
  peer.silent = true;
  peer.Start();
  auto direct = net::GetDialer();
  auto d = SOCKS5("tcp", peer.server->Address(), std::nullopt, direct.get());
  // Set before Dial, to keep the first half of the test short.
  d->set_setup_timeout(absl::Milliseconds(200));
  auto conn = d->Dial("tcp", "api.example:443");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "proxy: failed to read greeting from SOCKS5 proxy at " +
                                         peer.server->Address() + ": i/o timeout");
  EXPECT_TRUE(net::IsTimeout(conn.status()));

  // Through the transport, with the 30-s set-up bound: the request's deadline ends it.
  d->set_setup_timeout(net::kConnectTimeout);
  net::TransportOptions opts;
  opts.proxy.kind = net::ProxyChoice::Kind::kDialer;
  // The deleter does nothing because d keeps ownership. The client is declared later and so goes
  // first.
  opts.proxy.dialer = std::shared_ptr<Dialer>(d.get(), [](Dialer*) {});
  net::HttpClient client(
      std::make_shared<net::LogTransport>(std::make_shared<net::CurlTransport>(opts)),
      absl::Milliseconds(300), true);
  net::HttpRequest req;
  req.method = "GET";
  req.url = "http://api.example/api/v2/x";
  auto r = client.Do(req);
  ASSERT_FALSE(r.status.ok());
  // The dial blocks inside libcurl's callback, so the transport notices the deadline only after
  // the dial has failed. It then reports the client time-out in place of the dial error, with the
  // "awaiting headers" wording because no header had come.
  EXPECT_EQ(r.status.message(),
            "Get \"http://api.example/api/v2/x\": context deadline exceeded (Client.Timeout "
            "exceeded while awaiting headers)");
}

TEST(Socks5, BadDestinationsFailBeforeTheConnectRequest) {
  ScriptedPeer peer;
  peer.Start();
  auto direct = net::GetDialer();
  auto d = SOCKS5("tcp", peer.server->Address(), std::nullopt, direct.get());
  // One byte more than the 255 that the length byte can express.
  auto too_long = d->Dial("tcp", std::string(256, 'h') + ":80");
  EXPECT_EQ(too_long.status().message(),
            "proxy: destination hostname too long: " + std::string(256, 'h'));
  // Checked before the dials below, which may add greetings of their own to the same record.
  EXPECT_EQ(peer.Received(), std::string("\x05\x01\x00", 3));  // greeting only
  EXPECT_EQ(d->Dial("tcp", "h:0").status().message(), "proxy: port number out of range: 0");
  EXPECT_EQ(d->Dial("tcp", "h:x").status().message(), "proxy: failed to parse port number: x");
  // A signed number is a number: out of range, not unreadable.
  EXPECT_EQ(d->Dial("tcp", "h:-1").status().message(), "proxy: port number out of range: -1");
  EXPECT_EQ(d->Dial("tcp", "h:+0").status().message(), "proxy: port number out of range: +0");
  EXPECT_EQ(d->Dial("udp", "h:1").status().message(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
}

// The whole path through a real SOCKS5 server with user and password: the transport
// dials the proxy, the proxy connects to the stand-in by name.
TEST(Socks5, RealServerWithPasswordCarriesRequests) {
  auto api = ApiStandIn::Start();
  ASSERT_TRUE(api.ok());
  (*api)->SetDefault({.status = 200, .body = "{\"ok\":\"yes\"}"});
  // The proxy's own listener, not whatever took a port picked as free.
  auto socks = ChildProcess::StartListening([](int port) -> std::vector<std::string> {
    return {"microsocks", "-i",    "127.0.0.1", "-p",    std::to_string(port),
            "-u",         "agent", "-P",        "s3cret"};
  });
  ASSERT_TRUE(socks.ok()) << socks.status();
  const int port = socks->port;

  for (const char* creds : {"agent:s3cret@", "agent:wrong@"}) {
    // Called on each pass before DefaultClient(), so that the request goes out with this pass's
    // credentials.
    ASSERT_TRUE(
        net::NetSetup(absl::StrCat("socks5://", creds, "127.0.0.1:", port), false, false).ok());
    net::HttpRequest req;
    req.method = "GET";
    req.url = absl::StrCat("http://127.0.0.1:", (*api)->port(), "/api/v2/x");
    auto r = net::DefaultClient()->Do(req);
    if (std::string(creds) == "agent:s3cret@") {
      ASSERT_TRUE(r.status.ok()) << r.status;
      EXPECT_EQ(r.response->body, "{\"ok\":\"yes\"}");
    } else {
      EXPECT_THAT(std::string(r.status.message()), HasSubstr("rejected username/password"));
    }
  }
  // The wrong password was refused at the proxy, so only the first pass reached the API.
  EXPECT_EQ((*api)->RequestCount(), 1u);

  // "auto" finds the same proxy in SOCKS_SERVER (a bare host:port is SOCKS5).
  {
    std::string server = absl::StrCat("agent:s3cret@127.0.0.1:", port);
    // Both variables are set to show that SOCKS_SERVER wins for "auto"; a request sent to port 1
    // would not come through this proxy.
    ScopedEnv env({{"SOCKS_SERVER", server.c_str()}, {"HTTP_PROXY", "http://127.0.0.1:1"}});
    ASSERT_TRUE(net::NetSetup("auto", false, false).ok());
    net::HttpRequest req;
    req.method = "GET";
    req.url = absl::StrCat("http://127.0.0.1:", (*api)->port(), "/api/v2/auto");
    auto r = net::DefaultClient()->Do(req);
    ASSERT_TRUE(r.status.ok()) << r.status;
  }
  // The count is cumulative: one from the loop and one from this block.
  EXPECT_EQ((*api)->RequestCount(), 2u);
  // The set-up outlives the test, so the one naming this proxy process is replaced before the
  // process goes away.
  ASSERT_TRUE(net::NetSetup("", false, false).ok());
}

}  // namespace
}  // namespace rz::net::proxy
