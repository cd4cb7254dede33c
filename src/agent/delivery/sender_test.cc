#include "agent/delivery/sender.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/delivery/test_util.h"
#include "api/testing/stand_in.h"
#include "checkin/testing/recording_state.h"
#include "core/polytick/fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"
#include "net/dial.h"
#include "net/transport.h"
#include "series/codec.h"

namespace rz::delivery {
namespace {

using api::testing::ApiStandIn;
using api::testing::Reply;
using ::rz::checkin::testing::RecordingState;
using ::rz::testing::CapturedLog;
using series::HostMetrics;
using ::testing::ElementsAre;
using testing::Entry;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::PayloadLimit;
using testing::RecordingArchiver;
using workunit::PendingUnit;

constexpr uint64_t kOwnHost = 4242;

// The local API over HTTPS, trusted through a test CA that stands in for the system store.
class HttpsApi {
 public:
  HttpsApi() {
    auto s = ApiStandIn::Start(ApiStandIn::Scheme::kHttps);
    EXPECT_TRUE(s.ok()) << s.status();
    api = std::move(*s);
    if (const char* old = getenv("SSL_CERT_FILE")) old_cert_file_ = old;
    setenv("SSL_CERT_FILE", api->ca()->ca_file().c_str(), 1);
    api::SetApiUri(api->BaseUri());
    client = std::make_shared<api::Client>(
        "tok-1", std::make_shared<net::HttpClient>(
                     std::make_shared<net::CurlTransport>(net::TransportOptions{}),
                     absl::Seconds(20), true));
  }
  ~HttpsApi() {
    api::SetApiUri(std::string(api::kDefaultApiUri));
    if (old_cert_file_) {
      setenv("SSL_CERT_FILE", old_cert_file_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  std::unique_ptr<ApiStandIn> api;
  std::shared_ptr<api::Client> client;

 private:
  std::optional<std::string> old_cert_file_;
};

// One sender with its queues, a fake clock that each request moves on by 1.5 s, and an
// uptime counter the test sets.
struct Rig {
  explicit Rig(HttpsApi& h) : https(h) {
    https.api->OnRequest([this](const auto&) {
      chan::Signal never;
      clock.Sleep(absl::Milliseconds(1500), never);
    });
    runner = std::thread([this] { sender.Run(state); });
  }
  ~Rig() {
    dispatch.Close();
    runner.join();
    EXPECT_TRUE(archive.WaitIdle(absl::Seconds(20))) << "an archive task still runs";
  }
  // Hands `u` to the sender at uptime `at` and waits for its report (the `n`-th). After a
  // success, wait for the "sent" line before moving the uptime on: the mark comes after the
  // report.
  void Send(PendingUnit u, uint32_t at, size_t n) {
    uptime.store(at);
    dispatch.Send(std::move(u));
    ASSERT_TRUE(state.WaitFor(n));
  }

  HttpsApi& https;
  chan::Queue<PendingUnit> dispatch{2};
  chan::Queue<PendingUnit> retries{14};
  chan::Queue<api::Event> events{10};
  RecordingArchiver archived;
  ArchiveRunner archive{archived.AsArchiver()};
  polytick::FakeClock clock{absl::FromUnixSeconds(1700000000)};
  std::atomic<uint32_t> uptime{1};
  RecordingState state;
  Sender sender{{dispatch, retries, events},      *https.client, archive, clock,
                [this] { return uptime.load(); }, kOwnHost};
  std::thread runner;
};

class SenderTest : public ::testing::Test {
 protected:
  CapturedLog log_{6, CapturedLog::Form::kTagAndText};
  HttpsApi https_;
};

PendingUnit Raw(std::vector<HostMetrics> h) { return PendingUnit(std::move(h)); }

TEST_F(SenderTest, SuccessPacksPostsAndMarks) {
  Rig rig(https_);
  workunit::ObsPerHost().Take();
  std::vector<HostMetrics> list = {Entry(7, 3), Entry(8, 1)};
  rig.Send(Raw(list), 77, 1);
  ASSERT_TRUE(log_.WaitForMatching("sender: sent a set of observations"));  // after the mark
  EXPECT_THAT(rig.state.Reports(), ElementsAre("OK"));
  EXPECT_EQ(rig.sender.last_success(), 77u);

  auto reqs = https_.api->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v2/metrics/series");
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  auto got = series::UnmarshalSeries(reqs[0].body);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, list);
  // The bytes as they came: gzip, of the length the line announces.
  EXPECT_EQ(reqs[0].raw_body.substr(0, 2), "\x1f\x8b");
  auto lines = log_.Matching("sender:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(absl::StrCat(" packed to ", reqs[0].raw_body.size(), " bytes)")));
  // (The hosts of a comment may come in either order.)
  EXPECT_THAT(lines[0], MatchesRegex("INFO sender: sent a set of observations \\((host 7 has 3 "
                                     "MetricsSeries; host 8 has 1 MetricsSeries; |host 8 has 1 "
                                     "MetricsSeries; host 7 has 3 MetricsSeries; )1 minutes "
                                     "packed to [0-9]+ bytes\\) to the API with no error "
                                     "\\[request time: 1.5s\\]"));
  // Counted at the first packing only (host 8 with one series is not kept).
  auto tally = workunit::ObsPerHost().Take();
  EXPECT_EQ(tally[7], 3);
  EXPECT_FALSE(tally.contains(8));

  // A unit that comes back packed (a retry) is posted as it is and not counted again.
  PendingUnit again = Raw({Entry(7, 5)});
  ASSERT_TRUE(
      again.Pack([&](const auto& h) { return api::GetSeriesCompressed(*https_.client, h); }).ok());
  std::string comment = again.GetComment();
  const std::string packed = again.GetPacked();
  rig.Send(std::move(again), 90, 2);
  ASSERT_TRUE(log_.WaitForMatching(comment));
  EXPECT_EQ(rig.sender.last_success(), 90u);
  reqs = https_.api->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].raw_body == packed) << "the packed unit was not sent byte for byte";
  EXPECT_TRUE(workunit::ObsPerHost().Take().empty());
}

TEST_F(SenderTest, UnitThatCannotBePackedIsDropped) {
  Rig rig(https_);
  HostMetrics bad = Entry(1, 1);
  bad.metrics[0].points[0].y = std::numeric_limits<double>::infinity();
  rig.Send(Raw({bad}), 50, 1);
  ASSERT_TRUE(log_.WaitForMatching("sender: cannot pack"));
  EXPECT_THAT(rig.state.Reports(), ElementsAre("Error:"));
  EXPECT_THAT(log_.Matching("sender:"),
              ElementsAre("WARN sender: cannot pack a set of observations (host 1 has 1 "
                          "MetricsSeries;  PACK ERROR: json: unsupported value: +Inf)"));
  EXPECT_EQ(https_.api->RequestCount(), 0u);
  EXPECT_EQ(rig.retries.size(), 0u);
  EXPECT_TRUE(rig.archived.Calls().empty());
}

// The fate of a failed post, by the time since the last success and the answer.
TEST_F(SenderTest, FailedPosts) {
  struct Case {
    const char* name;
    std::optional<uint32_t> success_at;  // a successful post first, at this uptime
    uint32_t fail_at;                    // uptime of the failing post
    int status;                          // the answer; 0: no answer (read time-out)
    int64_t limit;                       // maxMetricsPerPayload before
    bool event;
    bool retried;
    const char* archived;  // label, or "" for none
    int64_t limit_after;
    const char* line;  // regular expression of the sender's WARN line
  } cases[] = {
      {"time-out 30 s after start, no success yet", std::nullopt, 30, 0, 120000, true, true, "",
       120000,
       "WARN sender: Post \"https://127\\.0\\.0\\.1:[0-9]+/api/v2/metrics/series\": read tcp "
       ".*: i/o timeout \\(will retry, \\(host 5 has 2 MetricsSeries; 1 minutes packed to [0-9]+ "
       "bytes\\)\\) \\[request time: 1\\.5s\\]"},
      {"time-out 601 s after start, no success yet", std::nullopt, 601, 0, 120000, false, false,
       "sender(tout)", 120000,
       "WARN sender: API down for 601 seconds, using S3 for \\(host 5 has 2 MetricsSeries; 1 "
       "minutes packed to [0-9]+ bytes\\)"},
      {"500 ten seconds after a success", 100, 110, 500, 120000, false, true, "", 120000,
       "WARN sender: HTTP Status Code: 500 Internal Server Error \\[sending [0-9]+ bytes\\] "
       "\\(will retry, \\(host 5 has 2 MetricsSeries; 1 minutes packed to [0-9]+ bytes\\)\\) "
       "\\[request time: 1\\.5s\\]"},
      {"500 601 s after the last success", 100, 701, 500, 120000, false, false, "sender(tout)",
       120000, "WARN sender: API down for 601 seconds, using S3 for \\(host 5 has 2 .*\\)"},
      {"413 at 120000 halves", 100, 110, 413, 120000, false, false, "sender", 60000,
       "WARN sender: HTTP Status Code: 413 Payload Too Large \\[sending [0-9]+ bytes\\] \\(won't "
       "retry, halving maxMetricsPerPayload to 60000, \\(host 5 has 2 MetricsSeries; 1 minutes "
       "packed to [0-9]+ bytes\\)\\) \\[request time: 1\\.5s\\]"},
      {"413 at 15000 halves to the floor", std::nullopt, 5, 413, 15000, false, false, "sender",
       7500, "WARN sender: .* \\(won't retry, halving maxMetricsPerPayload to 7500, .*"},
      {"413 at 7500 does not halve", 100, 110, 413, 7500, false, false, "sender", 7500,
       "WARN sender: HTTP Status Code: 413 Payload Too Large \\[sending [0-9]+ bytes\\] \\(won't "
       "retry, \\(host 5 has 2 MetricsSeries; 1 minutes packed to [0-9]+ bytes\\)\\) \\[request "
       "time: 1\\.5s\\]"},
      {"413 long after the last success is still not a time-out", 100, 9000, 413, 30000, false,
       false, "sender", 15000, "WARN sender: .* \\(won't retry, halving .*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsApi https;
    CapturedLog log{6, CapturedLog::Form::kTagAndText};
    PayloadLimit limit(c.limit);
    Rig rig(https);
    size_t reports = 0;
    if (c.success_at) {
      rig.Send(Raw({Entry(9, 1)}), *c.success_at, ++reports);
      ASSERT_EQ(rig.state.Reports().back(), "OK");
      ASSERT_TRUE(log.WaitForMatching("sender: sent a set"));  // the mark is set before it
    }
    if (c.status == 0) {
      // The stand-in stalls; the connection's read time-out ends the wait.
      https.api->Enqueue({.status = 200, .delay = absl::Seconds(10)});
      net::SetConnRWTimeout(absl::Milliseconds(300));
    } else {
      https.api->Enqueue({.status = c.status});
    }
    std::vector<HostMetrics> list = {Entry(5, 2)};
    rig.Send(Raw(list), c.fail_at, ++reports);
    net::SetConnRWTimeout(absl::ZeroDuration());
    // The fate of the unit is the last thing the sender does with it.
    PendingUnit back;
    bool retried = false;
    if (*c.archived != '\0') {
      ASSERT_TRUE(rig.archived.WaitFor(1));
    } else {
      std::optional<PendingUnit> r;
      retried = chan::Select().Receive(rig.retries, &r).For(testing::kWait).Wait() == 0;
      if (retried) back = std::move(*r);
    }

    std::string report = rig.state.Reports().back();
    std::optional<api::Event> event;
    api::Event e;
    if (rig.events.TryReceive(&e) == chan::RecvStatus::kOk) event = e;
    EXPECT_EQ(event.has_value(), c.event);
    if (event) {
      EXPECT_EQ(report, "Error:" + event->uuid);
      EXPECT_THAT(event->uuid, MatchesRegex("[0-9a-f]{32}"));
      EXPECT_EQ(event->type, "Intermittent Connectivity to Datacenter!");
      EXPECT_EQ(event->level, "warn");
      EXPECT_EQ(event->message,
                "Experiencing connection timeouts against API - missing data may result.");
      EXPECT_EQ(event->host, kOwnHost);
      EXPECT_EQ(event->start, absl::ToUnixSeconds(rig.clock.Now()));
    } else {
      EXPECT_EQ(report, "Error:");
    }
    EXPECT_EQ(retried, c.retried);
    if (retried) {
      EXPECT_TRUE(back.IsPacked());
      EXPECT_EQ(back.GetRaw([](std::string_view b) {
        return api::UncompressSeries(absl::string_view(b.data(), b.size()));
      }),
                list);
    }
    auto calls = rig.archived.Calls();
    if (*c.archived == '\0') {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].label, c.archived);
      EXPECT_EQ(calls[0].list, list);
    }
    EXPECT_EQ(series::maxMetricsPerPayload.load(), c.limit_after);
    auto warns = log.Matching("WARN sender:");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_THAT(warns[0], MatchesRegex(c.line));
    if (c.status != 0) {
      // The byte counts of the line are those of the request the stand-in received: the
      // unit's size is that of the body as it came, and the client's count is the length
      // the request declared. (Packed units go out as they are, without a declared length,
      // so that count is 0.)
      const std::vector<api::testing::RecordedRequest> reqs = https.api->Requests();
      ASSERT_FALSE(reqs.empty());
      const api::testing::RecordedRequest& sent = reqs.back();
      std::smatch m;
      ASSERT_TRUE(std::regex_search(warns[0], m, std::regex("packed to ([0-9]+) bytes")));
      EXPECT_EQ(m[1].str(), std::to_string(sent.raw_body.size()));
      if (std::regex_search(warns[0], m, std::regex("\\[sending ([0-9]+) bytes\\]"))) {
        const std::string declared = sent.Header("Content-Length");
        EXPECT_EQ(m[1].str(), declared.empty() ? "0" : declared);
      }
    }
  }
}

TEST_F(SenderTest, SuccessAfterFailuresResetsTheTimeSinceSuccess) {
  Rig rig(https_);
  rig.Send(Raw({Entry(1, 1)}), 10, 1);
  ASSERT_TRUE(log_.WaitForMatching("sender: sent a set"));  // the mark is set before it
  https_.api->Enqueue({.status = 503});
  rig.Send(Raw({Entry(2, 1)}), 500, 2);
  rig.Send(Raw({Entry(3, 1)}), 605, 3);  // success 595 s after the last one
  ASSERT_TRUE(log_.WaitForMatching("sender: sent a set of observations", 2));
  EXPECT_EQ(rig.sender.last_success(), 605u);
  https_.api->Enqueue({.status = 503});
  rig.Send(Raw({Entry(4, 1)}), 1205, 4);  // 600 s: still retried
  ASSERT_TRUE(log_.WaitForMatching("(will retry, ", 2));
  EXPECT_THAT(rig.state.Reports(), ElementsAre("OK", "Error:", "OK", "Error:"));
  std::optional<PendingUnit> r;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(chan::Select().Receive(rig.retries, &r).For(testing::kWait).Wait(), 0);
  }
  EXPECT_TRUE(rig.archived.Calls().empty());
}

}  // namespace
}  // namespace rz::delivery
