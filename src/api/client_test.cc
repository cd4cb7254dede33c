#include "api/client.h"

#include <sys/socket.h>

#include <map>
#include <string>

#include "api/testing/stand_in.h"
#include "core/testing/capture_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/transport.h"

namespace rz::api {
namespace {

using testing::ApiStandIn;
using ::testing::HasSubstr;
using testing::RawServer;
using testing::ReadHead;
using testing::Reply;
using testing::WriteAll;

// The smallest JSON object, so tests can expect the body "{}" exactly.
JsonBody EmptyObject() {
  return JsonBody{[](json::Writer& w) {
    w.BeginObject();
    w.EndObject();
  }};
}

// Gives each test a fresh server and a fresh client, so request counts and statistics start at
// zero.
class MakeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ApiStandIn::Start();
    ASSERT_TRUE(s.ok());
    api_ = std::move(*s);
    SetApiUri(api_->BaseUri());
    // Built directly instead of through NewClient, so the client stays out of the registry and its
    // traffic does not enter the package-wide sums.
    client_ = std::make_shared<Client>(
        "tok-123", std::make_shared<net::HttpClient>(
                       std::make_shared<net::CurlTransport>(net::TransportOptions{}),
                       absl::Seconds(10), true));
  }
  // Without this, later tests in the process would aim at a server that is gone.
  void TearDown() override { SetApiUri(std::string(kDefaultApiUri)); }

  std::unique_ptr<ApiStandIn> api_;
  std::shared_ptr<Client> client_;
};

TEST_F(MakeRequestTest, JsonBodiesAreGzippedWithTheClientHeaders) {
  std::map<std::string, std::string> got;
  api_->Enqueue({.status = 200, .body = "{\"a\":\"b\"}"});
  // The parameters are given as x, k but arrive as k, x, since the map sorts them. The escaping is
  // that of forms: "&" becomes %26 and the space a plus sign.
  auto r = client_->MakeRequest("POST", "/events", {{"x", "a b"}, {"k", "&"}}, EmptyObject(),
                                DecodeInto(&got));
  ASSERT_TRUE(r.ok()) << r.status;
  EXPECT_EQ(r.response->status, "200 OK");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "b"}}));
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/api/v2/events");
  EXPECT_EQ(q.query, "k=%26&x=a+b");
  EXPECT_EQ(q.body, "{}");
  EXPECT_EQ(q.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(q.Header("Accept"), "application/json");
  EXPECT_EQ(q.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(q.Header("Pragma"), "no-cache");
  EXPECT_THAT(q.Header("User-Agent"), ::testing::EndsWith("/v0.2.4"));
  ClientStats st = client_->GetStats();
  EXPECT_EQ(st.requests, 1u);
  // The statistics count compressed bytes, so they must equal the Content-Length that was sent,
  // not the two bytes of "{}".
  EXPECT_EQ(st.bytes_by_group.at("events"), std::stoull(q.Header("Content-Length")));
}

TEST_F(MakeRequestTest, UncompressedStreamsAreChunkedAndCountNoBytes) {
  std::string payload = "raw-bytes";
  auto r = client_->MakeRequest("POST", "/metrics/series", {},
                                Stream::OverBytes(payload, "application/octet-stream", "", false),
                                std::monostate{});
  ASSERT_TRUE(r.ok()) << r.status;
  auto q = api_->Requests().at(0);
  EXPECT_EQ(q.body, payload);
  // An uncompressed stream has no length known in advance (-1 in the request), which leads to
  // chunked transfer and to no bytes being counted.
  EXPECT_EQ(q.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(q.Header("Content-Length"), "");
  EXPECT_EQ(q.Header("Content-Encoding"), "");
  ClientStats st = client_->GetStats();
  EXPECT_EQ(st.requests, 1u);
  EXPECT_EQ(st.bytes, 0u);
  // Count adds a group only for a size other than zero, so even the key "metrics" is missing.
  EXPECT_TRUE(st.bytes_by_group.empty());
}

TEST_F(MakeRequestTest, ReadOnlyShortCutsEverythingButGetAndHead) {
  client_->SetReadOnly(true);
  auto r = client_->MakeRequest("POST", "/events", {}, EmptyObject(), std::monostate{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status_code, 200);
  EXPECT_EQ(r.response->status, "200 OK");
  // The 200 above came from the client itself: the server saw nothing and the request was not
  // counted.
  EXPECT_EQ(api_->RequestCount(), 0u);
  EXPECT_EQ(client_->GetStats().requests, 0u);
  ASSERT_TRUE(client_->MakeRequest("GET", "/x", {}, std::monostate{}, std::monostate{}).ok());
  EXPECT_EQ(api_->RequestCount(), 1u);
}

TEST_F(MakeRequestTest, StatusesAndDecoding) {
  std::map<std::string, std::string> out;
  // 204 with `out`: not decoded, no error.
  api_->Enqueue({.status = 204});
  auto r = client_->MakeRequest("POST", "/hosts/5/x", {}, EmptyObject(), DecodeInto(&out));
  EXPECT_TRUE(r.ok()) << r.status;
  // 413: the error names the status and the bytes sent; the response comes back too.
  api_->Enqueue({.status = 413, .body = "too big"});
  r = client_->MakeRequest("POST", "/metrics/series", {}, EmptyObject(), std::monostate{});
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status_code, 413);
  // The compressed size is read from the statistics instead of being written down here. It is the
  // size of this one request, because no other has used the "metrics" group yet.
  uint64_t sent = client_->GetStats().bytes_by_group.at("metrics");
  EXPECT_EQ(r.status.message(),
            absl::StrCat("HTTP Status Code: ", r.response->status, " [sending ", sent, " bytes]"));
  EXPECT_THAT(std::string(r.status.message()), ::testing::StartsWith("HTTP Status Code: 413 "));
  // An answer that is not an object of texts fails the decoding.
  api_->Enqueue({.status = 200, .body = "[1]"});
  r = client_->MakeRequest("GET", "/x", {}, std::monostate{}, DecodeInto(&out));
  EXPECT_FALSE(r.ok());
  // A decoding error does not remove the response: the status code stays readable beside the
  // error.
  EXPECT_EQ(r.response->status_code, 200);
  // The 204, the 413 and the undecodable answer are all counted; success is not a condition.
  EXPECT_EQ(client_->GetStats().requests, 3u);
  // One JSON value is read; what follows it is ignored.
  api_->Enqueue({.status = 200, .body = "{\"a\":\"b\"}\n{\"c\":1} trailing"});
  // DecodeInto adds to the map without clearing it, so leftovers would blur the comparison.
  out.clear();
  r = client_->MakeRequest("GET", "/x", {}, std::monostate{}, DecodeInto(&out));
  EXPECT_TRUE(r.ok()) << r.status;
  // Had the second value been read, its number would have failed the decoding or its key "c" would
  // appear here.
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "b"}}));
}

// An answer over the cap is an error when the caller wants it, and is dropped (without a
// warning) otherwise.
TEST_F(MakeRequestTest, AnswersOverTheCap) {
  rz::testing::CaptureLogger log;
  client_->SetLogger(&log);
  Reply huge{.status = 200,
             .body = std::string(1 << 20, 'x'),
             .content_type = "application/octet-stream",
             .repeat = 8};
  // One reply for each of the two requests below. Both must stay larger than
  // net::kMaxResponseBody, so raising that cap means enlarging the body or the repeat here.
  api_->Enqueue(huge);
  api_->Enqueue(huge);
  std::map<std::string, std::string> out;
  auto r = client_->MakeRequest("GET", "/x", {}, std::monostate{}, DecodeInto(&out));
  // The caller wants the answer, so the body's error is returned before any parsing; the 'x' text
  // would otherwise give an "invalid JSON" message.
  EXPECT_EQ(r.status.message(),
            absl::StrCat("http: response body larger than ", net::kMaxResponseBody, " bytes"));
  // Nobody asked for this answer, so its body error neither fails the call nor leads to a warning.
  r = client_->MakeRequest("POST", "/events", {}, EmptyObject(), std::monostate{});
  EXPECT_TRUE(r.ok()) << r.status;
  EXPECT_TRUE(log.At(LogLevel::kWarn).empty());
  // The logger is a local that dies before the fixture's client, so the borrowed pointer is
  // cleared first.
  client_->SetLogger(nullptr);
}

TEST_F(MakeRequestTest, UnexpectedPayloadIsLoggedOnce) {
  rz::testing::CaptureLogger log;
  client_->SetLogger(&log);
  // 66 bytes in all: six in the first part and sixty 'z'. The log shows the first 50, so 44 'z'
  // remain, and the control byte and the newline turn into dots, while the bracketed number is the
  // full size.
  std::string body = std::string("\x01line\n") + std::string(60, 'z');
  api_->Enqueue({.status = 200, .body = body, .content_type = "text/plain"});
  auto r = client_->MakeRequest("POST", "/events", {}, EmptyObject(), std::monostate{});
  ASSERT_TRUE(r.ok());
  const std::vector<std::string> warnings = log.At(LogLevel::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], absl::StrCat("POST /events unexpected payload[", body.size(), "] \".line.",
                                      std::string(44, 'z'), "\""));
}

TEST_F(MakeRequestTest, BadCompressionLevelFailsBeforeAnyTraffic) {
  // 10 is one above the highest accepted level. The check runs while the body is prepared, hence
  // no response, no traffic and no count.
  client_->SetCompressionLevel(10);
  auto r = client_->MakeRequest("POST", "/events", {}, EmptyObject(), std::monostate{});
  EXPECT_EQ(r.status.message(), "gzip: invalid compression level: 10");
  EXPECT_FALSE(r.response);
  EXPECT_EQ(api_->RequestCount(), 0u);
  EXPECT_EQ(client_->GetStats().requests, 0u);
  // Both ends of the accepted range and the two special levels; the server must get the same text
  // back from each.
  for (int level : {-2, -1, 0, 9}) {
    client_->SetCompressionLevel(level);
    EXPECT_TRUE(client_->MakeRequest("POST", "/events", {}, EmptyObject(), std::monostate{}).ok());
    EXPECT_EQ(api_->Requests().back().body, "{}") << level;
  }
}

TEST(MakeRequest, EmptyAndShortAnswers) {
  // 1: empty body, no declared length; 2: declared 10 bytes, 3 sent.
  auto server = RawServer::Start([](int fd, const chan::Signal&) {
    std::string head;
    // The handler answers one request and returns, so /empty and /short each need a connection of
    // their own.
    while (ReadHead(fd, &head)) {
      if (head.find("/empty") != std::string::npos) {
        // No length is declared, so the end of the connection ends the body. The client sees an
        // unknown length and an empty body, which counts as an answer of nothing.
        WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      } else {
        // Four body bytes arrive where ten were declared.
        WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"");
      }
      // Ends the sending side, so the client notices the missing bytes at once instead of waiting
      // for its timeout.
      shutdown(fd, SHUT_WR);
      return;
    }
  });
  ASSERT_TRUE(server.ok());
  SetApiUri("http://" + (*server)->Address() + "/api");
  auto client = std::make_shared<Client>(
      "t",
      std::make_shared<net::HttpClient>(
          std::make_shared<net::CurlTransport>(net::TransportOptions{}), absl::Seconds(10), true));
  std::map<std::string, std::string> out;
  // The map is asked for but nothing can be decoded, and the call must still succeed.
  EXPECT_TRUE(client->MakeRequest("GET", "/empty", {}, std::monostate{}, DecodeInto(&out)).ok());
  auto r = client->MakeRequest("GET", "/short", {}, std::monostate{}, DecodeInto(&out));
  EXPECT_EQ(r.status.message(), "unexpected EOF");
  SetApiUri(std::string(kDefaultApiUri));
}

// Only the first segment counts, so ids, agent names and query text further along do not split a
// group. Paths without a leading slash or with an empty first segment fall back to "_".
TEST(Stats, GroupsAndPackageSums) {
  struct Case {
    const char* path;
    const char* group;
  } cases[] = {{"/metrics/series", "metrics"},
               {"/hosts/5/agents/ro-zavizuvoda/checkin", "hosts"},
               {"/hosts/5/agents/a/config/current?version=1", "hosts"},
               {"/events", "events"},
               {"/", "_"},
               {"", "_"},
               {"//x", "_"},
               {"events", "_"}};
  for (const auto& c : cases) EXPECT_EQ(EndpointGroup(c.path), c.group) << c.path;
  EXPECT_EQ(BuildQueryString({}), "");
  EXPECT_EQ(BuildQueryString({{"b", "2"}, {"a", "x/y"}}), "?a=x%2Fy&b=2");
}

TEST(Stats, PackageSumsOverRegisteredClients) {
  auto api = ApiStandIn::Start();
  ASSERT_TRUE(api.ok());
  SetApiUri((*api)->BaseUri());
  // The registry is process-wide and never shrinks, so other tests may have left counts in it;
  // only differences from this snapshot are compared.
  ClientStats before = GetStats();
  auto http = std::make_shared<net::HttpClient>(
      std::make_shared<net::CurlTransport>(net::TransportOptions{}), absl::Seconds(10), true);
  auto a = NewClient("a", http);
  auto b = NewClient("b", http);
  // Writes one JSON string of n letters, which makes n + 2 bytes of text with the quotes.
  auto body = [](size_t n) {
    return JsonBody{[n](json::Writer& w) { w.String(std::string(n, 'q')); }};
  };
  a->SetCompressionLevel(0);  // stored: the compressed size grows with the text
  ASSERT_TRUE(a->MakeRequest("POST", "/events", {}, body(100), std::monostate{}).ok());
  ASSERT_TRUE(b->MakeRequest("POST", "/events", {}, body(250), std::monostate{}).ok());
  // Has no body, so it adds one request but no bytes and no "hosts" group, as the last comparisons
  // check.
  ASSERT_TRUE(b->MakeRequest("GET", "/hosts/1", {}, std::monostate{}, std::monostate{}).ok());
  ClientStats after = GetStats();
  EXPECT_EQ(after.requests - before.requests, 3u);
  uint64_t events = a->GetStats().bytes + b->GetStats().bytes;
  // Stored without compression, the 102 bytes of JSON plus the gzip framing must exceed 100.
  EXPECT_GT(a->GetStats().bytes, 100u);
  EXPECT_EQ(after.bytes - before.bytes, events);
  // A group missing from either snapshot reads as 0 here, since operator[] creates it in these
  // local copies.
  EXPECT_EQ(after.bytes_by_group["events"] - before.bytes_by_group["events"], events);
  EXPECT_EQ(after.bytes_by_group.count("hosts"), before.bytes_by_group.count("hosts"));
  SetApiUri(std::string(kDefaultApiUri));
}

TEST(Gzip, RoundTripsAndReportsDamage) {
  std::string text(10000, 'a');
  for (int level : {-2, -1, 0, 1, 9}) {
    auto z = GzipBytes(text, level);
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(UnGzipPayload(*z).value(), text) << level;
  }
  // One below the lowest accepted level, -2.
  EXPECT_EQ(GzipBytes("x", -3).status().message(), "gzip: invalid compression level: -3");
  EXPECT_EQ(UnGzipPayload("not gzip at all").status().message(), "gzip: invalid header");
  std::string z = GzipBytes(text, 6).value();
  std::string partial;
  // Half of the compressed text lacks its end, so the data before the cut may be readable but the
  // stream is reported as incomplete.
  auto cut = UnGzipPayload(absl::string_view(z).substr(0, z.size() / 2), &partial);
  EXPECT_EQ(cut.status().message(), "unexpected EOF");
  // Two gzip texts placed back to back decompress to their contents joined, even when made at
  // different levels.
  EXPECT_EQ(UnGzipPayload(z + GzipBytes("b", 1).value()).value(), text + "b");
}

}  // namespace
}  // namespace rz::api
