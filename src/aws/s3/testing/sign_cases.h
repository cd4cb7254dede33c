// The signing table shared by the unit test (which checks each text to sign line by line)
// and the sign_table tool (whose output an independent HMAC-SHA1 implementation checks).
#ifndef RZ_AWS_S3_TESTING_SIGN_CASES_H_
#define RZ_AWS_S3_TESTING_SIGN_CASES_H_

#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "aws/s3/s3.h"

namespace rz::aws::s3::testing {

struct SignCase {
  std::string name;
  Request request;  // method, signing path, headers and query parameters
  Auth auth;
  absl::Time now;
  std::vector<std::string> lines;  // the expected text to sign, split at line feeds
};

// Friday, 15 March 2024, 13:42:07 UTC.
inline absl::Time SignTime() {
  return absl::FromCivil(absl::CivilSecond(2024, 3, 15, 13, 42, 7), absl::UTCTimeZone());
}

inline std::vector<SignCase> SignCases() {
  const Auth auth{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  const std::string date = "Fri, 15 Mar 2024 13:42:07 UTC";
  const std::string key =
      "dump-120-9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08.json.gz";
  std::vector<SignCase> cases;
  {
    SignCase c{"archive upload", {}, auth, SignTime(), {}};
    c.request.method = "PUT";
    c.request.signpath = "/bucket/" + key;
    c.request.headers = {{"Content-Length", {"1234"}},
                         {"Content-Type", {"application/x-gzip"}},
                         {"x-amz-acl", {"private"}},
                         {"Host", {"s3.amazonaws.com"}}};
    c.lines = {"PUT", "", "application/x-gzip", date, "x-amz-acl:private", "/bucket/" + key};
    cases.push_back(c);
  }
  {
    SignCase c{"x-amz lines lower-cased, values joined, sorted", {}, auth, SignTime(), {}};
    c.request.method = "PUT";
    c.request.signpath = "/b/k";
    c.request.headers = {{"X-Amz-Meta-A", {"1", "2"}},
                         {"X-AMZ-ACL", {"public-read"}},
                         {"x-amz-meta-b", {" spaced "}},
                         {"X-Other", {"ignored"}}};
    c.lines = {
        "PUT", "", "", date, "x-amz-acl:public-read", "x-amz-meta-a:1,2", "x-amz-meta-b: spaced ",
        "/b/k"};
    cases.push_back(c);
  }
  {
    SignCase c{"x-amz-date empties the Date slot", {}, auth, SignTime(), {}};
    c.request.method = "GET";
    c.request.signpath = "/b/k";
    c.request.headers = {{"X-Amz-Date", {"Fri, 15 Mar 2024 13:40:00 GMT"}}};
    c.lines = {"GET", "", "", "", "x-amz-date:Fri, 15 Mar 2024 13:40:00 GMT", "/b/k"};
    cases.push_back(c);
  }
  {
    SignCase c{"empty acl value adds the bare name", {}, auth, SignTime(), {}};
    c.request.method = "PUT";
    c.request.signpath = "/b/k";
    c.request.params = {{"acl", {""}}};
    c.lines = {"PUT", "", "", date, "/b/k?acl"};
    cases.push_back(c);
  }
  {
    SignCase c{"parameters outside the list add nothing", {}, auth, SignTime(), {}};
    c.request.method = "GET";
    c.request.signpath = "/b/";
    c.request.params = {{"prefix", {"dump-"}}, {"max-keys", {"10"}}};
    c.lines = {"GET", "", "", date, "/b/"};
    cases.push_back(c);
  }
  {
    SignCase c{"sub-resources sorted and joined", {}, auth, SignTime(), {}};
    c.request.method = "GET";
    c.request.signpath = "/b/k";
    c.request.params = {{"versionId", {"3"}},
                        {"uploadId", {"7"}},
                        {"response-content-type", {"text/plain"}},
                        {"acl", {""}},
                        {"delimiter", {"/"}}};
    c.lines = {"GET", "", "", date,
               "/b/k?acl&response-content-type=text/plain&uploadId=7&versionId=3"};
    cases.push_back(c);
  }
  {
    SignCase c{"header names in any case; first values only", {}, auth, SignTime(), {}};
    c.request.method = "PUT";
    c.request.signpath = "/b/k";
    c.request.headers = {{"content-md5", {"1B2M2Y8AsgTpgAmY7PhCfg==", "other"}},
                         {"CONTENT-TYPE", {"text/plain", "text/html"}}};
    c.lines = {"PUT", "1B2M2Y8AsgTpgAmY7PhCfg==", "text/plain", date, "/b/k"};
    cases.push_back(c);
  }
  {
    // A key longer than the hash block is hashed first; UTF-8 bytes in the text.
    SignCase c{
        "long secret, UTF-8 path", {}, {"AK", std::string(100, 'k') + "\xc3\xa9"}, SignTime(), {}};
    c.request.method = "DELETE";
    c.request.signpath = "/b/caf\xc3\xa9";
    c.lines = {"DELETE", "", "", date, "/b/caf\xc3\xa9"};
    cases.push_back(c);
  }
  return cases;
}

}  // namespace rz::aws::s3::testing

#endif  // RZ_AWS_S3_TESTING_SIGN_CASES_H_
