#include "aws/sigv4/signer.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::aws::sigv4 {
namespace {

// Vectors of the published AWS Signature Version 4 test suite (aws-sig-v4-test-suite):
// credentials AKIDEXAMPLE / wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY, region us-east-1,
// service "service", 2015-08-30T12:36:00Z, host example.amazonaws.com.
const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

struct SuiteCase {
  const char* name;
  Request request;
  const char* signature;
};

Request Suite(std::string method, std::string path, std::string query,
              std::vector<std::pair<std::string, std::string>> extra = {}, std::string body = "") {
  Request r{std::move(method),
            std::move(path),
            std::move(query),
            {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
            std::move(body)};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

TEST(SignerTest, PublishedSuiteVectors) {
  const SuiteCase cases[] = {
      {"get-vanilla", Suite("GET", "/", ""),
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", Suite("GET", "/", "Param2=value2&Param1=value1"),
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key", Suite("GET", "/", "Param1=value1"),
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"post-vanilla", Suite("POST", "/", ""),
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
  };
  for (const SuiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string auth = Authorization(c.request, kSuiteCreds, "us-east-1", "service");
    EXPECT_EQ(auth,
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                          "aws4_request, SignedHeaders=host;x-amz-date, Signature=") +
                  c.signature);
  }
}

TEST(SignerTest, GetVanillaCanonicalRequestAndStringToSign) {
  const Request r = Suite("GET", "/", "");
  const std::string canonical = CanonicalRequest(r);
  EXPECT_EQ(canonical,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign(canonical, "20150830T123600Z", "us-east-1", "service"),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

TEST(SignerTest, CanonicalFormsOfPathQueryAndHeaders) {
  Request r{"GET",
            "/a b/c",
            "b=2&a=%7e x&a=1",
            {{"Host", "h"},
             {"X-Amz-Date", "20150830T123600Z"},
             {"My-Header", "  a   b  "},
             {"my-header", "c"}},
            ""};
  EXPECT_THAT(CanonicalRequest(r),
              ::testing::StartsWith("GET\n/a%20b/c\na=1&a=~%20x&b=2\nhost:h\n"
                                    "my-header:a b,c\nx-amz-date:20150830T123600Z\n\n"
                                    "host;my-header;x-amz-date\n"));
}

TEST(SignerTest, SignAddsDateTokenAndAuthorization) {
  Request r{"POST", "/", "", {{"Host", "ssm.eu-west-1.amazonaws.com"}}, "{}"};
  Sign(&r, Credentials{"AKID", "SECRET", "TOKEN"}, "eu-west-1", "ssm",
       absl::FromUnixSeconds(1440938160));  // 2015-08-30T12:36:00Z
  std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
  EXPECT_EQ(h["X-Amz-Date"], "20150830T123600Z");
  EXPECT_EQ(h["X-Amz-Security-Token"], "TOKEN");
  EXPECT_THAT(h["Authorization"],
              ::testing::StartsWith("AWS4-HMAC-SHA256 Credential=AKID/20150830/eu-west-1/ssm/"
                                    "aws4_request, SignedHeaders=host;x-amz-date;"
                                    "x-amz-security-token, Signature="));
  EXPECT_THAT(h["Authorization"], ::testing::Not(::testing::HasSubstr("SECRET")));
}

}  // namespace
}  // namespace rz::aws::sigv4
