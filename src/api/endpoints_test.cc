#include "api/endpoints.h"

#include <set>

#include "api/testing/stand_in.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "series/codec.h"

namespace rz::api {
namespace {

using testing::ApiStandIn;
using testing::Reply;

std::string Json(const auto& v) {
  std::string s;
  json::Writer w(&s);
  WriteJson(w, v);
  return s;
}

TEST(Records, EventLeavesOutEmptyOptionalFields) {
  Event e;
  e.start = 1700000000;
  e.uuid = "0123";
  e.host = 42;
  e.type = "Agent Startup";
  e.group = "system";
  e.level = "info";
  e.message = "a<b";
  EXPECT_EQ(Json(e),
            "{\"start\":1700000000,\"uuid\":\"0123\",\"host\":42,\"type\":\"Agent Startup\","
            "\"group\":\"system\",\"metric\":\"\",\"duration\":0,\"level\":\"info\",\"score\":0,"
            "\"digest\":\"0\",\"message\":\"a\\u003cb\",\"meta\":\"\"}");
  e.category = "c";
  e.action = "act";
  e.alert = 3;
  e.internal = e.resolved = true;
  e.digest = 18446744073709551615u;
  std::string j = Json(e);
  EXPECT_THAT(j, ::testing::HasSubstr("\"type\":\"Agent Startup\",\"category\":\"c\",\"group\""));
  EXPECT_THAT(j, ::testing::HasSubstr("\"digest\":\"18446744073709551615\""));
  EXPECT_THAT(j, ::testing::EndsWith(
                     ",\"action\":\"act\",\"alert\":3,\"internal\":true,\"resolved\":true}"));
}

TEST(Records, ConfigReportMasksCopiesOnly) {
  std::map<std::string, ConfigElem> elems = {
      {"secret-key", {"abc", "cmdline", false}},
      {"secret-empty", {"", "", false}},
      {"api-token", {"tok", "environ", true}},
      {"absent", {std::nullopt, "", false}},
      {"plain", {"1m", "cfgfile", false}},
      {"proxy-uri", {"socks5://agent:pw@proxy:1080", "cmdline", false}},
  };
  EXPECT_EQ(Json(MaskConfig(elems)),
            "{\"Elems\":{\"absent\":{\"value\":null},"
            "\"api-token\":{\"value\":\"secret\",\"source\":\"environ\",\"sensitive\":true},"
            "\"plain\":{\"value\":\"1m\",\"source\":\"cfgfile\"},"
            "\"proxy-uri\":{\"value\":\"socks5://agent:xxxxx@proxy:1080\",\"source\":\"cmdline\"},"
            "\"secret-empty\":{\"value\":\"\"},"
            "\"secret-key\":{\"value\":\"secret\",\"source\":\"cmdline\"}}}");
  EXPECT_EQ(elems["secret-key"].value, "abc");
}

TEST(Rand, HexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string r = api::Rand();
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(api::Rand(4).size(), 8u);
}

class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ApiStandIn::Start();
    ASSERT_TRUE(s.ok());
    api_ = std::move(*s);
    SetApiUri(api_->BaseUri());
    client_ = std::make_shared<Client>(
        "t", std::make_shared<net::HttpClient>(
                 std::make_shared<net::CurlTransport>(net::TransportOptions{}), absl::Seconds(10),
                 true));
  }
  void TearDown() override { SetApiUri(std::string(kDefaultApiUri)); }
  std::unique_ptr<ApiStandIn> api_;
  std::shared_ptr<Client> client_;
};

struct FakeTask {
  std::string name;
};
void WriteJson(json::Writer& w, const FakeTask& t) {
  w.BeginObject();
  w.Key("name");
  w.String(t.name);
  w.EndObject();
}

TEST_F(Endpoints, PathsMethodsAndBodies) {
  std::vector<FakeTask> tasks = {{"sender"}};
  ASSERT_TRUE(CheckIn(*client_, 5, "ro-zavizuvoda", 77, "1.9.178", 100, "abc", 160, tasks).ok());
  api_->Enqueue({.status = 200, .body = "{\"snapshot-backoff\":\"7s\"}"});
  std::map<std::string, std::string> cfg;
  ASSERT_TRUE(GetConfig(*client_, 5, "ro-zavizuvoda", &cfg).ok());
  EXPECT_EQ(cfg, (std::map<std::string, std::string>{{"snapshot-backoff", "7s"}}));
  auto rc = ReportConfig(*client_, 5, "ro-zavizuvoda", {{"a", {"1", "", false}}});
  ASSERT_TRUE(rc.ok()) << rc.status;
  ASSERT_TRUE(SendProfile(*client_, 5, "ro-zavizuvoda", "cpu", "\x01\x02\x03").ok());
  Event e;
  ASSERT_TRUE(CreateEvent(*client_, &e).ok());
  EXPECT_EQ(e.group, "system");
  Event named;
  named.group = "mine";
  ASSERT_TRUE(CreateEvent(*client_, &named).ok());

  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v2/hosts/5/agents/ro-zavizuvoda/checkin");
  EXPECT_EQ(reqs[0].body,
            "{\"pid\":77,\"version\":\"1.9.178\",\"started\":100,\"sha\":\"abc\",\"ts\":160,"
            "\"tasks\":[{\"name\":\"sender\"}]}");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/api/v2/hosts/5/agents/ro-zavizuvoda/config");
  EXPECT_NE(reqs[1].Header("Content-Length"), "");  // the compressed "{}"
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].path, "/api/v2/hosts/5/agents/ro-zavizuvoda/config/current");
  EXPECT_EQ(reqs[2].query, "version=1");
  EXPECT_EQ(reqs[2].body, "{\"Elems\":{\"a\":{\"value\":\"1\"}}}");
  EXPECT_EQ(reqs[3].path, "/api/v2/hosts/5/agents/ro-zavizuvoda/profiles/cpu");
  EXPECT_EQ(reqs[3].body, "\"AQID\"");
  EXPECT_EQ(reqs[4].path, "/api/v2/events");
  EXPECT_EQ(nlohmann::json::parse(reqs[4].body)["group"], "system");
  EXPECT_EQ(nlohmann::json::parse(reqs[5].body)["group"], "mine");
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Content-Encoding"), "gzip") << r.path;
  ClientStats st = client_->GetStats();
  EXPECT_EQ(st.requests, 6u);
  EXPECT_EQ(st.bytes_by_group.size(), 2u);  // hosts, events
}

TEST_F(Endpoints, ReportConfigRejectsAnAnswerThatIsNotTexts) {
  api_->Enqueue({.status = 200, .body = "{\"a\":1}"});
  EXPECT_FALSE(ReportConfig(*client_, 5, "x", {}).ok());
}

TEST_F(Endpoints, SeriesBytesAndLists) {
  std::vector<series::HostMetrics> payload(1);
  payload[0].host = 42;
  client_->SetCompressionLevel(-2);
  auto packed = GetSeriesCompressed(*client_, payload);
  ASSERT_TRUE(packed.ok());
  auto back = UncompressSeries(*packed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, payload);
  EXPECT_FALSE(UncompressSeries("plain text").ok());

  ASSERT_TRUE(AddSeriesCompressed(*client_, *packed).ok());
  ASSERT_TRUE(AddSeriesCompressed(*client_, payload).ok());
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/api/v2/metrics/series");
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(series::UnmarshalSeries(r.body).value(), payload);
  }
  // Packed bytes go as they are: streamed, no declared length, not counted.
  EXPECT_EQ(reqs[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reqs[0].body, UnGzipPayload(*packed).value());
  EXPECT_EQ(reqs[1].Header("Transfer-Encoding"), "");
  ClientStats st = client_->GetStats();
  EXPECT_EQ(st.requests, 2u);
  EXPECT_EQ(st.bytes_by_group.at("metrics"), std::stoull(reqs[1].Header("Content-Length")));
}

// A payload packed in pieces is several gzip members in a row; the body that arrives is the
// whole JSON, as a server's gzip reader gives it.
TEST_F(Endpoints, SeriesPackedInPiecesArriveWhole) {
  std::vector<series::HostMetrics> payload = {{7, {}}, {9, {}}};
  for (int i = 0; i < 50; ++i) {
    payload[i % 2].metrics.push_back({"m" + std::to_string(i), 60, {{1, i + 0.5}, {2, 3}}});
  }
  auto packed = series::CompressSeries(payload, -1, 256);
  ASSERT_TRUE(packed.ok());
  ASSERT_NE(*packed, series::Gzip(series::MarshalSeries(payload).value(), -1).value());
  ASSERT_TRUE(AddSeriesCompressed(*client_, *packed).ok());
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, series::MarshalSeries(payload).value());
}

}  // namespace
}  // namespace rz::api
