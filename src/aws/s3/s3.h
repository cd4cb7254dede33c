// A minimal Amazon S3 client: one operation, uploading an object with a PUT request signed
// with AWS Signature Version 2 (the S3 REST form). Requests go through the process-wide HTTP
// client of the network layer (net/net_setup.h), with its proxies, certificates and
// time-outs.
//
//   aws::Region region = aws::WithS3EndpointFromEnvironment(aws::USEast, getenv);
//   s3::S3 client(aws::Auth{access_key, secret_key}, region);
//   s3::Bucket bucket = client.Bucket("my-bucket");
//   absl::Status st = bucket.PutReader("dump-1.json.gz", s3::Body::OverBytes(bytes),
//                                      bytes.size(), "application/x-gzip", s3::kPrivate);
//
// Text to sign (every line but the last ends with a line feed):
//   method
//   Content-MD5 first value, or empty
//   Content-Type first value, or empty
//   Date first value, or empty; empty whenever an x-amz-date header is present
//   *( lower(x-amz-name) ":" values joined by "," )   sorted
//   signing path [ "?" sorted sub-resource items joined by "&" ]
// Authorization = "AWS " access-key ":" base64(HMAC-SHA1(secret-key, text to sign))
//
// Header names are compared without regard to case. Only the 19 sub-resource names of
// kSubResources take part in the signature.
//
// Thread safety: a client, bucket handle and request are made per upload and not shared;
// any number of uploads may run in parallel. The secret key is never logged and never part
// of an error text.
#ifndef RZ_AWS_S3_S3_H_
#define RZ_AWS_S3_S3_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "net/transport.h"

namespace rz::aws {

// A key pair. The secret key is a secret: never logged.
struct Auth {
  std::string access_key;
  std::string secret_key;
};

// Signs the query parameters of an EC2-style request. Part of the region record for
// completeness; the S3 client does not use it.
using Signer =
    std::function<void(const Auth& auth, absl::string_view method, absl::string_view path,
                       std::map<std::string, std::string>* params, absl::string_view host)>;

// The endpoints of one AWS region. Only s3_endpoint, s3_bucket_endpoint and
// s3_lowercase_bucket are read by the S3 client.
struct Region {
  std::string name;
  std::string ec2_endpoint;
  std::string s3_endpoint;
  // Non-empty: virtual-host form; every "${bucket}" is replaced by the bucket name.
  std::string s3_bucket_endpoint;
  bool s3_location_constraint = false;
  bool s3_lowercase_bucket = false;
  std::string sdb_endpoint;
  std::string sns_endpoint;
  std::string sqs_endpoint;
  std::string iam_endpoint;
  Signer sign;
};

// "us-east-1", with S3 at https://s3.amazonaws.com in path form.
extern const Region USEast;

// The variables that name the S3 endpoint, the first set one winning.
inline constexpr const char* kS3EndpointVariables[] = {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"};

// `region` with its S3 endpoint replaced by the environment, the way AWS tools do it:
// AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL (empty values count as unset). The path form
// is kept (the bucket goes into the path), which is what S3-compatible stores expect.
Region WithS3EndpointFromEnvironment(Region region,
                                     const std::function<const char*(const char*)>& getenv);

}  // namespace rz::aws

namespace rz::aws::s3 {

// Access control of an uploaded object.
inline constexpr absl::string_view kPrivate = "private";

// The query parameters that take part in the signature; all others are ignored by it.
inline constexpr std::array<std::string_view, 19> kSubResources = {
    "acl",
    "location",
    "logging",
    "notification",
    "partNumber",
    "policy",
    "requestPayment",
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "response-content-type",
    "response-content-language",
    "response-expires",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
};

// Names to lists of values. Header names keep the case they were set with.
using Values = std::map<std::string, std::vector<std::string>>;

// A request body. `read` fills a buffer and returns 0 at the end; `rewind` starts it over
// (for a retry on a fresh connection) and may be absent.
struct Body {
  net::BodyReader read;
  std::function<bool()> rewind;

  // A body over `bytes`, which must outlive the request.
  static Body OverBytes(absl::string_view bytes);
};

// One S3 request, as prepared and signed.
struct Request {
  std::string method;
  std::string bucket;
  std::string path;
  std::string signpath;
  Values params;
  Values headers;
  std::string base_url;
  Body payload;
  bool prepared = false;
};

// What S3 answered to an unsuccessful request: the HTTP status and the elements of its XML
// error document. Its text is `message`, which is the HTTP status line ("403 Forbidden")
// when the answer carried none.
struct Error {
  int status_code = 0;
  std::string code;
  std::string message;
  std::string bucket_name;
  std::string request_id;
  std::string host_id;

  const std::string& Text() const { return message; }
};

// Reads an error answer: the children Code, Message, BucketName, RequestId and HostId of the
// XML document's root element. A body that is empty or not XML leaves them empty; an empty
// Message becomes `status_line`.
Error ReadError(int status_code, absl::string_view status_line, absl::string_view body);

// `e` as a status whose message is e.Text(), with a code that follows the HTTP status
// (403 PermissionDenied, 404 NotFound, 5xx Unavailable, ...), carrying the record itself.
absl::Status ToStatus(const Error& e);
// The Error record that ToStatus put into `s`, if any.
std::optional<Error> AsError(const absl::Status& s);

// "Mon, 02 Jan 2006 15:04:05 UTC": the Date header's form, in UTC, English names.
std::string FormatDate(absl::Time t);

// The text to sign of a prepared request (see the grammar at the top).
std::string StringToSign(const Request& req);

struct Signature {
  std::string string_to_sign;
  std::string authorization;  // "AWS " access-key ":" signature
};

// Signs `req`: sets the Date header to `now` and the Authorization header, and returns both
// the text that was signed and the Authorization value. `req` needs its signing path and
// headers; it need not be prepared otherwise.
Signature Sign(Request* req, const Auth& auth, absl::Time now);

// The signature part of an Authorization value: base64(HMAC-SHA1(secret_key, text)).
std::string SignText(absl::string_view secret_key, absl::string_view text);

class S3;

// Prepares `req` for sending by `s3` at `now`: the defaults and the base URL once (method
// GET when empty, a leading "/" on the path, the bucket in the path or the host name), then
// Host, Date and the signature on every call. Errors: "bad S3 bucket: %q" (a name with "/",
// ":" or "@" in virtual-host form) and "bad S3 endpoint URL %q: %v" (an endpoint that is not
// an http or https URL with a host, or one with user information, quoted with its password
// masked).
absl::Status Prepare(Request* req, const S3& s3, absl::Time now);

// The URL a prepared request goes to: the base URL's scheme and host with the escaped path
// and the encoded query parameters.
absl::StatusOr<std::string> RequestUrl(const Request& req);

class Bucket;

// The S3 client: a key pair and a region. (The record's one-byte `private` field is left
// out: nothing uses it.)
class S3 {
 public:
  S3(Auth auth, Region region) : auth_(std::move(auth)), region_(std::move(region)) {}

  // The handle of bucket `name`.
  class Bucket Bucket(std::string name) const;

  const Auth& auth() const { return auth_; }
  const Region& region() const { return region_; }

 private:
  Auth auth_;
  Region region_;
};

// A bucket handle, made by S3::Bucket (the name is lower-cased there when the region asks
// for it). Holds its own copy of the client.
class Bucket {
 public:
  Bucket(S3 s3, std::string name) : s3_(std::move(s3)), name_(std::move(name)) {}

  // Uploads `length` bytes of `body` as the object `path` with the content type and the
  // access control `perm`; one PUT, never retried. Errors: the preparation's, the
  // transport's unchanged ("Put \"https://...\": dial tcp ...: connection refused"), or
  // ToStatus(Error) for any status other than 200 and 204.
  absl::Status PutReader(absl::string_view path, Body body, int64_t length,
                         absl::string_view content_type, absl::string_view perm) const;

  const std::string& name() const { return name_; }
  const S3& s3() const { return s3_; }

 private:
  S3 s3_;
  std::string name_;
};

}  // namespace rz::aws::s3

#endif  // RZ_AWS_S3_S3_H_
