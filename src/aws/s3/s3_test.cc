#include "aws/s3/s3.h"

#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "api/testing/stand_in.h"
#include "aws/s3/testing/s3_stand_in.h"
#include "aws/s3/testing/sign_cases.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/net_setup.h"

namespace rz::aws::s3 {
namespace {

using ::testing::HasSubstr;
using testing::S3StandIn;
using ::testing::StartsWith;

TEST(Sign, Table) {
  for (auto& c : testing::SignCases()) {
    SCOPED_TRACE(c.name);
    Signature sig = Sign(&c.request, c.auth, c.now);
    std::vector<std::string> lines = absl::StrSplit(sig.string_to_sign, '\n');
    EXPECT_EQ(lines, c.lines);
    EXPECT_THAT(sig.authorization, StartsWith("AWS " + c.auth.access_key + ":"));
    // 20 bytes of HMAC-SHA1 are 28 Base64 characters, the last one "=".
    EXPECT_EQ(sig.authorization.size(), 4 + c.auth.access_key.size() + 1 + 28);
    EXPECT_EQ(sig.authorization.back(), '=');
    EXPECT_EQ(c.request.headers["Authorization"], std::vector<std::string>{sig.authorization});
    EXPECT_EQ(c.request.headers["Date"], std::vector<std::string>{FormatDate(c.now)});
  }
}

// The worked examples of Amazon's S3 REST authentication guide (Signature Version 2), with
// its example key pair. The guide's requests carry Dates in the "+0000" form, which Sign
// never writes (it writes "UTC"): their texts are made by StringToSign from the request as
// the guide shows it, and signed with SignText. The DELETE example dates itself with
// x-amz-date, so the Date line is empty and Sign itself must give the guide's header.
TEST(Sign, AgreesWithTheWorkedExamplesOfTheS3Guide) {
  const Auth auth{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  struct Case {
    const char* name;
    Request request;
    std::string text;
    std::string signature;
  } cases[] = {
      {"object GET",
       {.method = "GET",
        .signpath = "/johnsmith/photos/puppy.jpg",
        .headers = {{"Host", {"johnsmith.s3.amazonaws.com"}},
                    {"Date", {"Tue, 27 Mar 2007 19:36:42 +0000"}}}},
       "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg",
       "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"object PUT",
       {.method = "PUT",
        .signpath = "/johnsmith/photos/puppy.jpg",
        .headers = {{"Content-Type", {"image/jpeg"}},
                    {"Content-Length", {"94328"}},
                    {"Host", {"johnsmith.s3.amazonaws.com"}},
                    {"Date", {"Tue, 27 Mar 2007 21:15:45 +0000"}}}},
       "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/johnsmith/photos/puppy.jpg",
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"list (query parameters that are not sub-resources are not signed)",
       {.method = "GET",
        .signpath = "/johnsmith/",
        .params = {{"prefix", {"photos"}}, {"max-keys", {"50"}}, {"marker", {"puppy"}}},
        .headers = {{"User-Agent", {"Mozilla/5.0"}},
                    {"Host", {"johnsmith.s3.amazonaws.com"}},
                    {"Date", {"Tue, 27 Mar 2007 19:42:41 +0000"}}}},
       "GET\n\n\nTue, 27 Mar 2007 19:42:41 +0000\n/johnsmith/",
       "htDYFYduRNen8P9ZfE/s9SuKy0U="},
      {"fetch the ACL (a sub-resource without a value)",
       {.method = "GET",
        .signpath = "/johnsmith/",
        .params = {{"acl", {""}}},
        .headers = {{"Host", {"johnsmith.s3.amazonaws.com"}},
                    {"Date", {"Tue, 27 Mar 2007 19:44:46 +0000"}}}},
       "GET\n\n\nTue, 27 Mar 2007 19:44:46 +0000\n/johnsmith/?acl",
       "c2WLPFtWHVgbEmeEG93a4cG37dM="},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StringToSign(c.request), c.text);
    EXPECT_EQ(SignText(auth.secret_key, c.text), c.signature);
  }

  Request del{.method = "DELETE",
              .signpath = "/johnsmith/photos/puppy.jpg",
              .headers = {{"User-Agent", {"dotnet"}},
                          {"Host", {"s3.amazonaws.com"}},
                          {"x-amz-date", {"Tue, 27 Mar 2007 21:20:26 +0000"}}}};
  Signature sig = Sign(
      &del, auth, absl::FromCivil(absl::CivilSecond(2007, 3, 27, 21, 20, 27), absl::UTCTimeZone()));
  EXPECT_EQ(sig.string_to_sign,
            "DELETE\n\n\n\nx-amz-date:Tue, 27 Mar 2007 21:20:26 +0000\n"
            "/johnsmith/photos/puppy.jpg");
  EXPECT_EQ(sig.authorization, "AWS AKIAIOSFODNN7EXAMPLE:R4dJ53KECjStyBO5iTBJZ4XVOaI=");
}

TEST(Sign, ResigningReplacesDateAndAuthorizationWhateverTheirCase) {
  Request r;
  r.method = "PUT";
  r.signpath = "/b/k";
  r.headers = {{"date", {"old"}}, {"authorization", {"old"}}};
  Signature first = Sign(&r, {"AK", "SK"}, testing::SignTime());
  Signature second = Sign(&r, {"AK", "SK"}, testing::SignTime() + absl::Seconds(1));
  EXPECT_NE(first.authorization, second.authorization);
  EXPECT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers["Date"], std::vector<std::string>{"Fri, 15 Mar 2024 13:42:08 UTC"});
  EXPECT_EQ(r.headers["Authorization"], std::vector<std::string>{second.authorization});
}

TEST(FormatDate, EnglishNamesTwoDigitFieldsUtc) {
  struct Case {
    absl::CivilSecond when;
    const char* want;
  };
  const Case cases[] = {
      {absl::CivilSecond(2006, 1, 2, 15, 4, 5), "Mon, 02 Jan 2006 15:04:05 UTC"},
      {absl::CivilSecond(2006, 1, 1, 0, 0, 0), "Sun, 01 Jan 2006 00:00:00 UTC"},
      {absl::CivilSecond(2024, 2, 29, 9, 8, 7), "Thu, 29 Feb 2024 09:08:07 UTC"},
      {absl::CivilSecond(2025, 12, 31, 23, 59, 59), "Wed, 31 Dec 2025 23:59:59 UTC"},
      {absl::CivilSecond(2023, 7, 15, 12, 0, 0), "Sat, 15 Jul 2023 12:00:00 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDate(absl::FromCivil(c.when, absl::UTCTimeZone())), c.want);
  }
  // The zone of the caller does not matter.
  absl::TimeZone tokyo = absl::FixedTimeZone(9 * 3600);
  EXPECT_EQ(FormatDate(absl::FromCivil(absl::CivilSecond(2006, 1, 3, 0, 4, 5), tokyo)),
            "Mon, 02 Jan 2006 15:04:05 UTC");
}

TEST(Prepare, PathFormForUsEast) {
  S3 client({"AK", "SK"}, USEast);
  Request r;
  r.bucket = "b";
  r.path = "k";
  ASSERT_TRUE(Prepare(&r, client, testing::SignTime()).ok());
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/b/k");
  EXPECT_EQ(r.signpath, "/b/k");
  EXPECT_EQ(r.base_url, "https://s3.amazonaws.com");
  EXPECT_EQ(r.headers["Host"], std::vector<std::string>{"s3.amazonaws.com"});
  EXPECT_EQ(r.headers["Date"], std::vector<std::string>{"Fri, 15 Mar 2024 13:42:07 UTC"});
  EXPECT_EQ(r.headers["Authorization"].size(), 1u);
  EXPECT_EQ(*RequestUrl(r), "https://s3.amazonaws.com/b/k");

  // Steps 1 to 4 happen once; Host, Date and the signature on every preparation.
  std::string auth = r.headers["Authorization"][0];
  ASSERT_TRUE(Prepare(&r, client, testing::SignTime() + absl::Minutes(1)).ok());
  EXPECT_EQ(r.path, "/b/k");
  EXPECT_EQ(r.signpath, "/b/k");
  EXPECT_EQ(r.headers["Date"], std::vector<std::string>{"Fri, 15 Mar 2024 13:43:07 UTC"});
  EXPECT_NE(r.headers["Authorization"][0], auth);
}

TEST(Prepare, VirtualHostFormAndItsBucketCheck) {
  Region region = USEast;
  region.s3_bucket_endpoint = "https://${bucket}.s3.example.net:8443";
  S3 client({"AK", "SK"}, region);
  Request r;
  r.method = "PUT";
  r.bucket = "logs";
  r.path = "/a/b";
  ASSERT_TRUE(Prepare(&r, client, testing::SignTime()).ok());
  EXPECT_EQ(r.base_url, "https://logs.s3.example.net:8443");
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(r.signpath, "/logs/a/b");
  EXPECT_EQ(r.headers["Host"], std::vector<std::string>{"logs.s3.example.net:8443"});
  EXPECT_EQ(*RequestUrl(r), "https://logs.s3.example.net:8443/a/b");

  for (std::string bad : {"evil.com/x", "evil.com:1", "user@evil.com"}) {
    Request q;
    q.bucket = bad;
    absl::Status st = Prepare(&q, client, testing::SignTime());
    EXPECT_EQ(st.message(), "bad S3 bucket: \"" + bad + "\"");
  }
}

TEST(Prepare, BadEndpointUrls) {
  struct Case {
    std::string endpoint;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"http://[::1", "bad S3 endpoint URL \"http://[::1\": parse \"http://[::1\": "},
      {"s3.example.net",
       "bad S3 endpoint URL \"s3.example.net\": unsupported protocol scheme \"\""},
      {"ftp://s3.example.net", "bad S3 endpoint URL \"ftp://s3.example.net\": unsupported"},
      {"https:///nohost", "bad S3 endpoint URL \"https:///nohost\": no host"},
      // The password stays out of the error text, whatever is wrong with the URL.
      {"http://u:hunter2@[::1", "bad S3 endpoint URL \"http://u:xxxxx@[::1\": parse "},
      {"minio:hunter2@s3.example.net",
       "bad S3 endpoint URL \"minio:xxxxx@s3.example.net\": unsupported protocol scheme"},
      {"ftp://u:hunter2@s3.example.net",
       "bad S3 endpoint URL \"ftp://u:xxxxx@s3.example.net\": unsupported"},
      {"https://u:hunter2@/nohost", "bad S3 endpoint URL \"https://u:xxxxx@/nohost\": no host"},
      {"https://minio:hunter2@s3.example.net",
       "bad S3 endpoint URL \"https://minio:xxxxx@s3.example.net\": user information is not "
       "supported"},
  };
  for (const auto& c : cases) {
    Region region = USEast;
    region.s3_endpoint = c.endpoint;
    Request r;
    r.bucket = "b";
    absl::Status st = Prepare(&r, S3({"AK", "SK"}, region), testing::SignTime());
    EXPECT_THAT(std::string(st.message()), StartsWith(c.want_prefix)) << c.endpoint;
    EXPECT_THAT(std::string(st.message()), ::testing::Not(HasSubstr("hunter2")));
  }
}

TEST(Bucket, NameLowerCasedOnlyWhenTheRegionAsks) {
  EXPECT_EQ(S3({}, USEast).Bucket("MyBucket").name(), "MyBucket");
  Region lower = USEast;
  lower.s3_lowercase_bucket = true;
  EXPECT_EQ(S3({}, lower).Bucket("MyBucket").name(), "mybucket");
  Region vhost = USEast;
  vhost.s3_bucket_endpoint = "https://${bucket}.example.net";
  EXPECT_EQ(S3({}, vhost).Bucket("MyBucket").name(), "mybucket");
}

TEST(RequestUrl, EscapesThePathAndEncodesTheQuery) {
  Request r;
  r.base_url = "http://127.0.0.1:9000/ignored-base-path";
  r.path = "/b/a b+c%?#\xc3\xa9:@$;,=&~";
  r.params = {{"versionId", {"x y"}}, {"acl", {""}}, {"k", {"1", "2"}}};
  EXPECT_EQ(*RequestUrl(r),
            "http://127.0.0.1:9000/b/a%20b+c%25%3F%23%C3%A9:@$;,=&~?acl=&k=1&k=2&versionId=x+y");
}

TEST(ReadError, FieldsOrTheStatusLine) {
  const std::string full =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
      "<Message>Access &amp; Denied</Message><BucketName>b</BucketName>"
      "<RequestId>R1</RequestId><HostId>H1</HostId></Error>";
  Error e = ReadError(403, "403 Forbidden", full);
  EXPECT_EQ(e.status_code, 403);
  EXPECT_EQ(e.code, "AccessDenied");
  EXPECT_EQ(e.message, "Access & Denied");
  EXPECT_EQ(e.bucket_name, "b");
  EXPECT_EQ(e.request_id, "R1");
  EXPECT_EQ(e.host_id, "H1");
  EXPECT_EQ(e.Text(), "Access & Denied");

  struct Case {
    std::string body;
    std::string code;
  };
  const Case status_line_cases[] = {
      {"", ""},
      {"<Error><Code>NoSuchBucket</Code></Error>", "NoSuchBucket"},
      {"<Error><Code>X</Code><Message></Message></Error>", "X"},
      {"<html><body>403 Forbidden by proxy</body></html>", ""},
      {"not xml at all", ""},
      {"<Error><Code>Cut</Code><Mess", "Cut"},  // truncated: what came before is kept
  };
  for (const auto& c : status_line_cases) {
    Error s = ReadError(403, "403 Forbidden", c.body);
    EXPECT_EQ(s.Text(), "403 Forbidden") << c.body;
    EXPECT_EQ(s.code, c.code) << c.body;
  }
}

TEST(ReadError, StatusCarriesTheRecord) {
  Error e = ReadError(503, "503 Service Unavailable",
                      "<Error><Code>SlowDown</Code><Message>Reduce your request rate."
                      "</Message><RequestId>R</RequestId></Error>");
  absl::Status st = ToStatus(e);
  EXPECT_EQ(st.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(st.message(), "Reduce your request rate.");
  std::optional<Error> back = AsError(st);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status_code, 503);
  EXPECT_EQ(back->code, "SlowDown");
  EXPECT_EQ(back->request_id, "R");
  EXPECT_EQ(back->message, e.message);
  EXPECT_EQ(ToStatus(ReadError(403, "403 Forbidden", "")).code(),
            absl::StatusCode::kPermissionDenied);
  EXPECT_FALSE(AsError(absl::UnavailableError("dial")));
}

TEST(Region, EndpointFromTheEnvironment) {
  struct Case {
    const char* s3;
    const char* all;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "https://s3.amazonaws.com"},
      {"http://127.0.0.1:9000", "http://other:1", "http://127.0.0.1:9000"},
      {nullptr, "http://minio:9000", "http://minio:9000"},
      {"", "http://minio:9000", "http://minio:9000"},
      {"", "", "https://s3.amazonaws.com"},
  };
  for (const auto& c : cases) {
    auto env = [&c](const char* name) -> const char* {
      if (std::string(name) == "AWS_ENDPOINT_URL_S3") return c.s3;
      if (std::string(name) == "AWS_ENDPOINT_URL") return c.all;
      return nullptr;
    };
    Region r = WithS3EndpointFromEnvironment(USEast, env);
    EXPECT_EQ(r.s3_endpoint, c.want);
    EXPECT_EQ(r.s3_bucket_endpoint, "");  // the path form is kept
    EXPECT_EQ(r.name, "us-east-1");
  }
}

// Uploads through the process-wide transport to the stand-in over plain HTTP.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net::NetSetup("", false, false).ok());
    s3_ = S3StandIn::Start(S3StandIn::Scheme::kHttp, {{"AKID", "s3cr3t"}});
  }
  Bucket BucketWith(const std::string& secret, const std::string& endpoint = "") const {
    Region region = USEast;
    region.s3_endpoint = endpoint.empty() ? s3_->Endpoint() : endpoint;
    return S3({"AKID", secret}, region).Bucket("b");
  }
  absl::Status Put(const Bucket& b, const std::string& key, const std::string& body) {
    return b.PutReader(key, Body::OverBytes(body), static_cast<int64_t>(body.size()),
                       "application/x-gzip", kPrivate);
  }

  std::unique_ptr<S3StandIn> s3_;
};

TEST_F(Upload, StoresTheObjectWithASignatureTheStoreAccepts) {
  std::string body(100000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(Put(BucketWith("s3cr3t"), "dir/k.json.gz", body).ok());
  std::optional<S3StandIn::Object> o = s3_->Get("b", "dir/k.json.gz");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->body, body);
  EXPECT_EQ(o->content_type, "application/x-gzip");
  EXPECT_EQ(o->acl, "private");
  auto seen = s3_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signature_ok);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/b/dir/k.json.gz");
  EXPECT_EQ(seen[0].Header("Content-Length"), "100000");
  EXPECT_EQ(seen[0].Header("Connection"), "close");
  EXPECT_EQ(seen[0].Header("Host"), absl::StrCat("127.0.0.1:", s3_->port()));
  EXPECT_THAT(seen[0].Header("Date"), ::testing::EndsWith(" UTC"));
  EXPECT_THAT(seen[0].Header("Authorization"), StartsWith("AWS AKID:"));
}

TEST_F(Upload, UnsuccessfulAnswersAreErrorsAndNothingIsRetried) {
  // The store's own refusal: a signature made with the wrong secret.
  absl::Status st = Put(BucketWith("wrong"), "k", "x");
  EXPECT_THAT(std::string(st.message()), StartsWith("The request signature we calculated"));
  ASSERT_TRUE(AsError(st));
  EXPECT_EQ(AsError(st)->code, "SignatureDoesNotMatch");
  EXPECT_EQ(AsError(st)->status_code, 403);
  EXPECT_EQ(s3_->RequestCount(), 1u);

  struct Case {
    S3StandIn::Answer answer;
    std::string want;
  };
  const Case cases[] = {
      {{403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"},
       "Access Denied"},
      {{403, ""}, "403 Forbidden"},
      {{500, ""}, "500 Internal Server Error"},
      {{301,
        "<Error><Code>PermanentRedirect</Code><Message>Use the other endpoint."
        "</Message></Error>"},
       "Use the other endpoint."},
  };
  size_t before = s3_->RequestCount();
  for (const auto& c : cases) {
    s3_->Enqueue(c.answer);
    absl::Status s = Put(BucketWith("s3cr3t"), "k", "x");
    EXPECT_EQ(s.message(), c.want);
    EXPECT_EQ(s3_->RequestCount(), ++before) << "retried: " << c.want;
  }
  EXPECT_TRUE(s3_->Keys("b").empty());
  // 204 counts as success.
  s3_->Enqueue({204, ""});
  EXPECT_TRUE(Put(BucketWith("s3cr3t"), "k", "x").ok());
}

TEST_F(Upload, TransportAndPreparationErrorsComeBackUnchanged) {
  int port = api::testing::FreePort();
  std::string endpoint = absl::StrCat("http://127.0.0.1:", port);
  absl::Status st = Put(BucketWith("s3cr3t", endpoint), "k", "x");
  EXPECT_THAT(std::string(st.message()), StartsWith("Put \"" + endpoint + "/b/k\": "));
  EXPECT_THAT(std::string(st.message()), HasSubstr("refused"));
  EXPECT_FALSE(AsError(st));

  st = Put(BucketWith("s3cr3t", "s3.example.net"), "k", "x");
  EXPECT_THAT(std::string(st.message()), StartsWith("bad S3 endpoint URL \"s3.example.net\""));
  EXPECT_EQ(s3_->RequestCount(), 0u);
}

}  // namespace
}  // namespace rz::aws::s3
