#include "agent/s3dump/s3dump.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/delivery/archive.h"
#include "api/testing/stand_in.h"
#include "aws/s3/testing/s3_stand_in.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "log/testing/captured_log.h"
#include "net/net_setup.h"
#include "series/codec.h"

namespace rz::s3dump {
namespace {

using ::rz::api::testing::ChildProcess;
using ::rz::api::testing::FreePort;
using ::rz::api::testing::WaitForPort;
using ::rz::aws::s3::testing::S3StandIn;
using ::rz::testing::CapturedLog;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// StartStore registers this pair as the one the store accepts. The token also stands as literal
// text in the JSON expected by the HTTPS test, so the two have to change together.
constexpr char kAccess[] = "AKIDARCHIVE";
constexpr char kSecret[] = "archive-secret-Xq9";
constexpr char kToken[] = "api-token-Zk7";

// No line of `log` holds the secret key or the API token.
void ExpectNoSecrets(const CapturedLog& log) {
  // Sees only what has been logged so far, so it belongs at the end of a test, after every archive
  // has finished.
  for (const auto& s : log.Lines()) {
    EXPECT_THAT(s, ::testing::Not(HasSubstr(kSecret)));
    EXPECT_THAT(s, ::testing::Not(HasSubstr(kToken)));
  }
}

series::HostMetrics Host(uint64_t host, std::vector<series::MetricSeries> ms) {
  return series::HostMetrics{host, std::move(ms)};
}

// Takes a number and so hides the library's Configured(const Settings&) from plain lookup in this
// namespace. Configured(c.s) still reaches the library's function, because argument-dependent
// lookup finds it through the Settings type.
Settings Configured(uint64_t host_id = 42) {
  return Settings{"archive", kAccess, kSecret, "https://api.example.com/api", kToken, host_id};
}

// The INFO line of timedDumpToS3, after the pid.
const char kDuration[] = R"(\[request time: [0-9.]+(ns|µs|ms|s)\][[:space:]]*$)";

TEST(DumpToS3, NotConfiguredOrNothingToArchive) {
  CapturedLog log{4, CapturedLog::Form::kWhole};
  std::vector<series::HostMetrics> one = {Host(1, {{"a", 120, {{0, 1}}}})};
  struct Case {
    Settings s;
    std::vector<series::HostMetrics> metrics;
    std::string label;
    std::string error;
  };
  // Each copy lacks exactly one of the three values, which shows that every one of them is
  // required on its own.
  Settings no_secret = Configured(), no_key = Configured(), no_bucket = Configured();
  no_secret.secret.clear();
  no_key.key.clear();
  no_bucket.bucket.clear();
  // The first three cases do carry a series, so their error can only come from the settings. The
  // last two have complete settings: no hosts at all and hosts without series count as equally
  // empty.
  const Case cases[] = {
      {no_secret, one, "queuePending", "dumpster not configured"},
      {no_key, one, "pushToFront", "dumpster not configured"},
      {no_bucket, one, "sender", "dumpster not configured"},
      {Configured(), {}, "sender(tout)", "empty metrics array"},
      {Configured(), {Host(1, {}), Host(2, {})}, "sender", "empty metrics array"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<std::string> key = dumpToS3(c.s, c.metrics);
    EXPECT_EQ(key.status().message(), c.error);
    // The same through series made on demand, which a missing bucket or key never asks for.
    int asked = 0;
    // Counts its calls. The eager pass below never touches it, so the count after both passes is
    // that of the lazy pass alone.
    const std::function<std::vector<series::HostMetrics>()> made = [&] {
      ++asked;
      return c.metrics;
    };
    for (bool lazy : {false, true}) {
      EXPECT_FALSE(lazy ? timedDumpToS3(c.s, made, c.label)
                        : timedDumpToS3(c.s, c.metrics, c.label));
      auto lines = log.Lines();
      ASSERT_FALSE(lines.empty());
      // The outcome line has to be the last one logged, since only the newest line is looked at.
      EXPECT_THAT(lines.back(), HasSubstr(absl::StrCat(
                                    "[INFO] pid[", getpid(), "] ", c.label,
                                    ": discarding oldest sample: upload error: ", c.error, " [")));
      EXPECT_THAT(lines.back(), ContainsRegex(kDuration));
    }
    // With complete settings the series have to be made once to find out that there are none; with
    // incomplete ones the error comes first and the count stays 0.
    EXPECT_EQ(asked, Configured(c.s) ? 1 : 0);
  }
  ExpectNoSecrets(log);
}

TEST(Payload, JsonInFieldOrderWithTheLow32BitsOfTheHostId) {
  std::vector<series::HostMetrics> m = {
      Host(7, {{"a.b", 120, {{0, 1.5}, {59, 2}}}}),
      Host(8, {}),
  };
  // The payload only borrows `m`, so the vector has to outlive every EncodePayload call made with
  // it.
  payloadStruct p{"https://api.example.com/api?x=<&>", "tok\"en", 0, &m};
  // 0x100000007 is 2^32 + 7; the cast drops the upper bits and leaves the 7 expected below.
  p.os_host_id = static_cast<uint32_t>(0x100000007ull);
  EXPECT_EQ(*EncodePayload(p),
            "{\"Endpoint\":\"https://api.example.com/api?x=\\u003c\\u0026\\u003e\","
            "\"Token\":\"tok\\\"en\",\"OSHostID\":7,\"Metrics\":["
            "{\"host\":7,\"metrics\":[{\"name\":\"a.b\",\"startts\":120,\"points\":"
            "[{\"X\":0,\"Y\":1.5},{\"X\":59,\"Y\":2}]}]},{\"host\":8,\"metrics\":[]}]}");

  std::vector<series::HostMetrics> bad = {Host(1, {{"n", 60, {{0, std::nan("")}}}})};
  p.metrics = &bad;
  EXPECT_EQ(EncodePayload(p).status().message(), "json: unsupported value: NaN");
  // dumpToS3 stops there: no upload is tried (the endpoint could not be reached anyway).
  EXPECT_EQ(dumpToS3(Configured(), bad).status().message(), "json: unsupported value: NaN");
}

TEST(Sha, LowerCaseHexOfSha256) {
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(S3Dumpster, UsEastUnlessTheEnvironmentNamesAnotherEndpoint) {
  // A value inherited from the shell that runs the test would replace the default endpoint, so
  // both variables are cleared first.
  unsetenv("AWS_ENDPOINT_URL_S3");
  unsetenv("AWS_ENDPOINT_URL");
  S3Dumpster d = S3Dumpster::New("MyBucket", kAccess, kSecret);
  EXPECT_EQ(d.bucket().name(), "MyBucket");
  EXPECT_EQ(d.bucket().s3().region().name, "us-east-1");
  EXPECT_EQ(d.bucket().s3().region().s3_endpoint, "https://s3.amazonaws.com");
  EXPECT_EQ(d.bucket().s3().auth().access_key, kAccess);
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9000", 1);
  EXPECT_EQ(S3Dumpster::New("b", kAccess, kSecret).bucket().s3().region().s3_endpoint,
            "http://127.0.0.1:9000");
  // Left set, it would send later clients in this process to port 9000.
  unsetenv("AWS_ENDPOINT_URL");
}

// Archives into the stand-in, whose endpoint comes in through AWS_ENDPOINT_URL_S3.
class Archive : public ::testing::Test {
 protected:
  void StartStore(S3StandIn::Scheme scheme, const std::string& host = "127.0.0.1") {
    // The store knows this one key pair, so a request signed with any other secret is refused.
    s3_ = S3StandIn::Start(scheme, {{kAccess, kSecret}});
    setenv("AWS_ENDPOINT_URL_S3", s3_->Endpoint(host).c_str(), 1);
  }
  // Runs even when an ASSERT has ended the test early, so neither the store's address nor the
  // proxy set by the HTTPS test leaks into the next test.
  void TearDown() override {
    unsetenv("AWS_ENDPOINT_URL_S3");
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(net::NetSetup("", false, false).ok());
  }
  std::unique_ptr<S3StandIn> s3_;
  CapturedLog log_{4, CapturedLog::Form::kWhole};
};

// HTTPS through a real HTTP CONNECT proxy (tinyproxy), the way an operator behind a proxy
// runs it.
TEST_F(Archive, EndToEndOverHttpsThroughAConnectProxy) {
  StartStore(S3StandIn::Scheme::kHttps, "localhost");
  setenv("SSL_CERT_FILE", s3_->ca_file().c_str(), 1);  // the test CA as the system's store

  int port = FreePort();
  char dir_tmpl[] = "/tmp/rz-s3-tinyproxy-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  std::string dir = dir_tmpl;
  {
    // The inner block closes the stream, which flushes the file before tinyproxy starts and reads
    // it.
    std::ofstream conf(dir + "/tinyproxy.conf");
    // tinyproxy tunnels only to the ports named by ConnectPort, and the store's port is known only
    // at run time.
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\n"
         << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << dir << "/proxy.log\"\n"
         << "ConnectPort " << s3_->port() << "\n";
  }
  auto proxy = ChildProcess::Start({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  ASSERT_TRUE(proxy.ok());
  // The child needs a moment to open its port; an upload sent earlier would be refused.
  ASSERT_TRUE(WaitForPort(port, absl::Seconds(5)));
  ASSERT_TRUE(net::NetSetup(absl::StrCat("http://127.0.0.1:", port), false, false).ok());

  // The first HostMetrics with series gives the start.
  std::vector<series::HostMetrics> m = {
      Host(1, {}),
      Host(2, {{"cpu.user", 120, {{0, 0.25}, {1, 3}}}, {"cpu.sys", 60, {{5, 1}}}}),
      Host(3, {{"disk.io", 180, {}}}),
  };
  // The low 32 bits of 0x1234567890 are 0x34567890, which is the OSHostID 878082192 in the JSON
  // below.
  Settings s = Configured(0x1234567890ull);
  EXPECT_TRUE(timedDumpToS3(s, m, "sender"));

  std::vector<std::string> keys = s3_->Keys("archive");
  ASSERT_EQ(keys.size(), 1u) << (log_.Lines().empty() ? "" : log_.Lines().back());
  const std::string& key = keys[0];
  // Host 1 has no series, so the start comes from cpu.user of host 2. It is the first series in
  // order that counts, not the earliest: cpu.sys starts at 60.
  EXPECT_THAT(key, MatchesRegex("dump-120-[0-9a-f]{64}\\.json\\.gz"));
  std::optional<S3StandIn::Object> o = s3_->Get("archive", key);
  ASSERT_TRUE(o);
  // The digest covers the compressed bytes as stored, not the JSON inside them.
  EXPECT_EQ(key, "dump-120-" + sha(o->body) + ".json.gz");
  EXPECT_EQ(o->content_type, "application/x-gzip");
  EXPECT_EQ(o->acl, "private");
  absl::StatusOr<std::string> json = series::Gunzip(o->body);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            "{\"Endpoint\":\"https://api.example.com/api\",\"Token\":\"api-token-Zk7\","
            "\"OSHostID\":878082192,\"Metrics\":[{\"host\":1,\"metrics\":[]},"
            "{\"host\":2,\"metrics\":[{\"name\":\"cpu.user\",\"startts\":120,\"points\":"
            "[{\"X\":0,\"Y\":0.25},{\"X\":1,\"Y\":3}]},{\"name\":\"cpu.sys\",\"startts\":60,"
            "\"points\":[{\"X\":5,\"Y\":1}]}]},{\"host\":3,\"metrics\":[{\"name\":\"disk.io\","
            "\"startts\":180,\"points\":[]}]}]}");
  auto seen = s3_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signature_ok);
  // The bucket is part of the path, not of the host name.
  EXPECT_EQ(seen[0].path, "/archive/" + key);

  auto archived = log_.Matching("sender: sample archived (" + key + ") [request time: ");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_THAT(archived[0], ContainsRegex(kDuration));
  ExpectNoSecrets(log_);

  // The upload went through the proxy's tunnel.
  proxy->reset();
  std::stringstream proxy_log;
  proxy_log << std::ifstream(dir + "/proxy.log").rdbuf();
  EXPECT_THAT(proxy_log.str(), HasSubstr(absl::StrCat("CONNECT localhost:", s3_->port())));
  // rmdir removes only an empty directory, so both files go first.
  std::remove((dir + "/proxy.log").c_str());
  std::remove((dir + "/tinyproxy.conf").c_str());
  rmdir(dir.c_str());
}

TEST_F(Archive, FailuresAreLoggedWithTheirTextAndNotRetried) {
  StartStore(S3StandIn::Scheme::kHttp);
  ASSERT_TRUE(net::NetSetup("", false, false).ok());
  std::vector<series::HostMetrics> m = {Host(9, {{"a", 240, {{0, 1}}}})};
  struct Case {
    S3StandIn::Answer answer;
    std::string error;
  };
  const Case cases[] = {
      {{403,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
        "<Message>Access Denied</Message><RequestId>R</RequestId></Error>"},
       "Access Denied"},
      {{403, ""}, "403 Forbidden"},
      {{503,
        "<Error><Code>SlowDown</Code><Message>Please reduce your request rate."
        "</Message></Error>"},
       "Please reduce your request rate."},
  };
  // Grows by one per archive. A retry would reach the store as an extra request and break the
  // equality, even for the 503 that clients commonly retry.
  size_t requests = 0;
  for (const auto& c : cases) {
    // Queued just before the archive that is to receive it, one answer for one request.
    s3_->Enqueue(c.answer);
    EXPECT_FALSE(timedDumpToS3(Configured(), m, "sender(tout)"));
    EXPECT_EQ(s3_->RequestCount(), ++requests) << c.error;
    auto lines = log_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("sender(tout): discarding oldest sample: upload error: " +
                                        c.error + " [request time: "));
  }
  // The store's own refusal of a signature made with another secret.
  Settings wrong = Configured();
  // The access key stays the known one, so it is the signature that fails.
  wrong.secret = "not-the-secret";
  timedDumpToS3(wrong, m, "pushToFront");
  EXPECT_THAT(log_.Lines().back(),
              HasSubstr("pushToFront: discarding oldest sample: upload error: The request "
                        "signature we calculated does not match"));
  // Covers all the refusals above: none of them left an object behind.
  EXPECT_TRUE(s3_->Keys("archive").empty());

  // Nobody listening: the transport's error, unchanged.
  int closed = FreePort();
  // Takes effect at once, because every archive makes a new client and reads the environment
  // again.
  setenv("AWS_ENDPOINT_URL_S3", absl::StrCat("http://127.0.0.1:", closed).c_str(), 1);
  timedDumpToS3(Configured(), m, "queuePending");
  EXPECT_THAT(
      log_.Lines().back(),
      ContainsRegex(absl::StrCat(
          R"(queuePending: discarding oldest sample: upload error: Put "http://127\.0\.0\.1:)",
          closed, R"(/archive/dump-240-[0-9a-f]{64}\.json\.gz": .*refused \[request time: )")));
  ExpectNoSecrets(log_);
}

// Ten archives at once against a store that answers after 2 s: each runs on its own thread,
// the caller goes on at once, and all of them finish.
TEST_F(Archive, TenInFlightAtOnce) {
  StartStore(S3StandIn::Scheme::kHttp);
  ASSERT_TRUE(net::NetSetup("", false, false).ok());
  // Has to be set before the first archive starts, or early uploads could finish before the check
  // that nothing is archived yet.
  s3_->SetDelay(absl::Seconds(2));
  // The runner the dispatcher and the sender start their archives with.
  const Settings settings = Configured();
  // The settings are captured by value, so the tasks do not depend on the local variable.
  delivery::ArchiveRunner runner([settings](const delivery::UnitSeries& series, std::string label) {
    timedDumpToS3(settings, series, label);
  });
  for (int i = 0; i < 10; ++i) {
    // Distinct series, so distinct objects.
    runner.Start({Host(100 + i, {{"m", 300, {{0, double(i)}}}})}, "queuePending");
  }
  // The caller is back while every upload still waits for its answer.
  EXPECT_TRUE(log_.Matching("sample archived").empty());
  EXPECT_TRUE(s3_->WaitForRequests(10, absl::Seconds(60)));
  // Arrival at the store is not the end of an archive: its log line follows the answer. The counts
  // below are complete only once the runner is idle.
  ASSERT_TRUE(runner.WaitIdle(absl::Seconds(120)));
  EXPECT_EQ(runner.Running(), 0);
  EXPECT_EQ(log_.Matching("queuePending: sample archived (dump-300-").size(), 10u);
  // All ten keys begin with dump-300-, so only the digest keeps them apart; equal content would
  // have landed on a single key.
  EXPECT_EQ(s3_->Keys("archive").size(), 10u);
  // They overlapped at the store.
  EXPECT_GE(s3_->PeakInFlight(), 2) << "peak " << s3_->PeakInFlight();
  ExpectNoSecrets(log_);
}

}  // namespace
}  // namespace rz::s3dump
