/*
 * Signs and sends uploads to an S3 endpoint, and turns error answers into statuses and back.
 * Bucket::PutReader drives the whole path: it fills a Request, Prepare settles base URL and path
 * and signs through Sign and StringToSign, RequestUrl builds the escaped URL, and the default HTTP
 * client sends it. An answer other than 200 or 204 goes through ReadError and ToStatus, whose
 * payload AsError unpacks again. Prepare has to run before RequestUrl, and headers that enter the
 * signature must be set before Prepare.
 */
#include "aws/s3/s3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <pugixml.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/civil_time.h"
#include "core/redact.h"
#include "core/text.h"
#include "net/net_setup.h"
#include "net/url.h"

namespace rz::aws {

// With s3_bucket_endpoint empty, Prepare puts the bucket name into the path instead of the host
// name; with s3_lowercase_bucket also false, S3::Bucket keeps the name's case.
const Region USEast = {
    .name = "us-east-1",
    .ec2_endpoint = "https://ec2.us-east-1.amazonaws.com",
    .s3_endpoint = "https://s3.amazonaws.com",
    .s3_bucket_endpoint = "",
    .s3_location_constraint = false,
    .s3_lowercase_bucket = false,
    .sdb_endpoint = "https://sdb.amazonaws.com",
    .sns_endpoint = "https://sns.us-east-1.amazonaws.com",
    .sqs_endpoint = "https://sqs.us-east-1.amazonaws.com",
    .iam_endpoint = "https://iam.amazonaws.com",
    .sign = nullptr,
};

// The first variable in kS3EndpointVariables that is set and not empty wins; with none, the region
// comes back unchanged. The value is not checked here: a malformed URL surfaces as an error from
// Prepare. The region is taken by value, so the caller's own stays as it was.
Region WithS3EndpointFromEnvironment(Region region,
                                     const std::function<const char*(const char*)>& getenv) {
  for (const char* name : kS3EndpointVariables) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') {
      region.s3_endpoint = v;
      break;
    }
  }
  return region;
}

}  // namespace rz::aws

namespace rz::aws::s3 {
namespace {

// ToStatus stores and AsError looks up the payload under this key, so both must use the same one.
constexpr char kErrorPayloadUrl[] = "type.rz/rz.aws.s3.Error";

// "bad S3 endpoint URL %q: %v", the URL's password masked (the parse error texts mask theirs).
absl::Status BadEndpointUrl(std::string_view url, absl::string_view why) {
  return absl::InvalidArgumentError(
      absl::StrCat("bad S3 endpoint URL ", Quote(RedactUrlPassword(url)), ": ", why));
}

// The first value of header `name` (any case), "" when absent.
std::string FirstHeader(const Values& headers, absl::string_view name) {
  for (const auto& [k, vs] : headers) {
    if (absl::EqualsIgnoreCase(k, name) && !vs.empty()) return vs.front();
  }
  return "";
}

// Presence alone counts, even with an empty value, which FirstHeader cannot tell from an absent
// header.
bool HasHeader(const Values& headers, absl::string_view name) {
  for (const auto& [k, vs] : headers) {
    if (absl::EqualsIgnoreCase(k, name)) return true;
  }
  return false;
}

// Sets header `name` to the one value `value`, dropping it in any other case first.
void SetHeader(Values* headers, const std::string& name, std::string value) {
  // A leftover "date" beside "Date" would be sent as well, and FirstHeader might sign the wrong
  // one of the two.
  std::erase_if(*headers, [&](const auto& kv) { return absl::EqualsIgnoreCase(kv.first, name); });
  (*headers)[name] = {std::move(value)};
}

// The match is exact, case included. Parameters it rejects are still sent but stay out of the
// signed text.
bool IsSubResource(absl::string_view name) {
  return std::find(kSubResources.begin(), kSubResources.end(),
                   std::string_view(name.data(), name.size())) != kSubResources.end();
}

std::string HmacSha1Base64(absl::string_view key, absl::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &mac_len);
  // Base64 turns each started group of 3 bytes into 4 characters: the 20 bytes of SHA-1 give 4 *
  // (22 / 3) = 28. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
  // terminator.
  std::string out(4 * ((mac_len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, mac_len);
  out.resize(n);
  return out;
}

// Percent-escapes a URL path: unreserved bytes and "$&+,/:;=@" stay, everything else becomes
// %XX (upper-case hex).
std::string EscapePath(absl::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // strchr also finds the terminating NUL of its text, so without the first test a zero byte
    // would pass unescaped.
    if (c != '\0' && (absl::ascii_isalnum(c) || std::strchr("-_.~$&+,/:;=@", c) != nullptr)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // The percent sign itself is not in the kept set, so "a b%" becomes "a%20b%25", and a path
    // that is already escaped would be escaped twice.
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// name=value pairs, names in ascending order, each part query-escaped.
std::string EncodeQuery(const Values& params) {
  std::string out;
  for (const auto& [k, vs] : params) {
    // An empty value is written as "name=", while a name with no values is left out.
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      absl::StrAppend(&out, net::QueryEscape(k), "=", net::QueryEscape(v));
    }
  }
  return out;
}

// No branch gives kOk, not even for a 2xx status. ToStatus relies on that, because absl ignores a
// payload set on an OK status.
absl::StatusCode CodeForHttpStatus(int status) {
  switch (status) {
    case 400:
      return absl::StatusCode::kInvalidArgument;
    case 401:
      return absl::StatusCode::kUnauthenticated;
    case 403:
      return absl::StatusCode::kPermissionDenied;
    case 404:
      return absl::StatusCode::kNotFound;
    case 409:
      return absl::StatusCode::kAlreadyExists;
    case 412:
      return absl::StatusCode::kFailedPrecondition;
    case 429:
      return absl::StatusCode::kResourceExhausted;
    default:
      // So 500 and 503 become kUnavailable, while a redirect such as 301 becomes kUnknown.
      return status >= 500 ? absl::StatusCode::kUnavailable : absl::StatusCode::kUnknown;
  }
}

}  // namespace

// The bytes are not copied: the caller must keep them alive until the last read. The position is
// shared by read and rewind, and by copies of the Body, so a rewind through one copy moves them
// all.
Body Body::OverBytes(absl::string_view bytes) {
  auto pos = std::make_shared<size_t>(0);
  Body b;
  b.read = [bytes, pos](char* buf, size_t len) -> absl::StatusOr<size_t> {
    // At the end of the bytes this is 0, which is how read reports that nothing is left.
    size_t n = std::min(len, bytes.size() - *pos);
    std::memcpy(buf, bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
  b.rewind = [pos] {
    *pos = 0;
    return true;
  };
  return b;
}

Error ReadError(int status_code, absl::string_view status_line, absl::string_view body) {
  Error e;
  if (!body.empty()) {
    pugi::xml_document doc;
    // A truncated document still yields the elements read before the break.
    doc.load_buffer(body.data(), body.size());
    // If nothing could be parsed, the root is a null node; pugixml lets child() and text() be
    // called on it and yields empty strings, so the lines below need no checks.
    pugi::xml_node root = doc.document_element();
    e.code = root.child("Code").text().as_string();
    e.message = root.child("Message").text().as_string();
    e.bucket_name = root.child("BucketName").text().as_string();
    e.request_id = root.child("RequestId").text().as_string();
    e.host_id = root.child("HostId").text().as_string();
  }
  e.status_code = status_code;
  // Covers an empty body, a body that is not XML and a document without a Message.
  if (e.message.empty()) e.message = std::string(status_line);
  return e;
}

// The message is for people, the payload for code. A 404 with code NoSuchKey becomes kNotFound
// with a payload whose fields start with "404" and "NoSuchKey"; AsError depends on this order and
// on there being six fields.
absl::Status ToStatus(const Error& e) {
  absl::Status s(CodeForHttpStatus(e.status_code), e.Text());
  // Fields joined by NUL, which XML text cannot hold.
  std::string packed =
      absl::StrCat(e.status_code, absl::string_view("\0", 1), e.code, absl::string_view("\0", 1),
                   e.message, absl::string_view("\0", 1), e.bucket_name, absl::string_view("\0", 1),
                   e.request_id, absl::string_view("\0", 1), e.host_id);
  s.SetPayload(kErrorPayloadUrl, absl::Cord(packed));
  return s;
}

std::optional<Error> AsError(const absl::Status& s) {
  absl::optional<absl::Cord> p = s.GetPayload(kErrorPayloadUrl);
  if (!p) return std::nullopt;
  // The length is given because "\0" taken as a C string would be an empty delimiter.
  std::vector<std::string> f = absl::StrSplit(std::string(*p), absl::string_view("\0", 1));
  Error e;
  // A payload with another number of fields, or whose first one is not a number, is treated as if
  // there were none.
  if (f.size() != 6 || !absl::SimpleAtoi(f[0], &e.status_code)) return std::nullopt;
  e.code = f[1];
  e.message = f[2];
  e.bucket_name = f[3];
  e.request_id = f[4];
  e.host_id = f[5];
  return e;
}

// The names come from fixed tables, so the locale has no influence. The Unix epoch, a Thursday
// (weekday 3), gives "Thu, 01 Jan 1970 00:00:00 UTC".
std::string FormatDate(absl::Time t) {
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  absl::CivilSecond c = absl::ToCivilSecond(t, absl::UTCTimeZone());
  int weekday = static_cast<int>(absl::GetWeekday(c));  // Monday is 0
  return absl::StrFormat("%s, %02d %s %04d %02d:%02d:%02d UTC", kDays[weekday], c.day(),
                         kMonths[c.month() - 1], c.year(), c.hour(), c.minute(), c.second());
}

// Builds the text that the signature covers. It reads only the request, so the headers, parameters
// and signpath must be final; a later change to a covered part makes the server compute a
// different signature.
std::string StringToSign(const Request& req) {
  std::string md5 = FirstHeader(req.headers, "Content-MD5");
  std::string ctype = FirstHeader(req.headers, "Content-Type");
  // When x-amz-date is present it is signed among the x-amz- lines, and the Date line is left
  // empty even if a Date header is sent.
  std::string date =
      HasHeader(req.headers, "x-amz-date") ? std::string() : FirstHeader(req.headers, "Date");
  std::vector<std::string> amz;
  for (const auto& [k, vs] : req.headers) {
    std::string lower = absl::AsciiStrToLower(k);
    if (absl::StartsWith(lower, "x-amz-")) {
      amz.push_back(absl::StrCat(lower, ":", absl::StrJoin(vs, ",")));
    }
  }
  std::sort(amz.begin(), amz.end());

  std::vector<std::string> items;
  for (const auto& [k, vs] : req.params) {
    if (!IsSubResource(k)) continue;
    // An empty value is signed as the bare name, although EncodeQuery sends it as "name=".
    for (const auto& v : vs) items.push_back(v.empty() ? k : absl::StrCat(k, "=", v));
  }
  std::sort(items.begin(), items.end());

  // A missing header still takes up its line. An upload of /k to bucket b with type text/plain and
  // a private ACL gives "PUT", an empty line, "text/plain", the date, "x-amz-acl:private" and
  // "/b/k".
  std::string out = absl::StrCat(req.method, "\n", md5, "\n", ctype, "\n", date, "\n");
  for (const auto& line : amz) absl::StrAppend(&out, line, "\n");
  out += req.signpath;
  if (!items.empty()) absl::StrAppend(&out, "?", absl::StrJoin(items, "&"));
  return out;
}

std::string SignText(absl::string_view secret_key, absl::string_view text) {
  return HmacSha1Base64(secret_key, text);
}

// Date is set first because the signed text contains it. Both headers replace earlier ones, so
// signing again with a new time leaves no stale values; Authorization itself is not part of the
// signed text.
Signature Sign(Request* req, const Auth& auth, absl::Time now) {
  SetHeader(&req->headers, "Date", FormatDate(now));
  Signature sig;
  sig.string_to_sign = StringToSign(*req);
  sig.authorization =
      absl::StrCat("AWS ", auth.access_key, ":", SignText(auth.secret_key, sig.string_to_sign));
  SetHeader(&req->headers, "Authorization", sig.authorization);
  return sig;
}

// Can be called again on the same request, for instance before another attempt: the URL parts are
// settled once, while the URL check, Host, Date and signature are redone.
absl::Status Prepare(Request* req, const S3& s3, absl::Time now) {
  const Region& region = s3.region();
  // Without this guard a second call would put the bucket in front of path and signpath again.
  if (!req->prepared) {
    if (req->method.empty()) req->method = "GET";
    if (!absl::StartsWith(req->path, "/")) req->path.insert(0, "/");
    req->signpath = req->path;
    if (!req->bucket.empty()) {
      if (!region.s3_bucket_endpoint.empty()) {
        // The name becomes part of the host name: nothing may change the URL's shape.
        if (req->bucket.find_first_of("/:@") != std::string::npos) {
          return absl::InvalidArgumentError(absl::StrCat("bad S3 bucket: ", Quote(req->bucket)));
        }
        req->base_url =
            absl::StrReplaceAll(region.s3_bucket_endpoint, {{"${bucket}", req->bucket}});
      } else {
        req->base_url = region.s3_endpoint;
        // For bucket "b" and path "k", path becomes "/b/k" here; in the host name form above it
        // stays "/k".
        req->path = absl::StrCat("/", req->bucket, req->path);
      }
      // The signed path names the bucket in both forms, even when the sent path does not.
      req->signpath = absl::StrCat("/", req->bucket, req->signpath);
    } else if (req->base_url.empty()) {
      req->base_url = region.s3_endpoint;
    }
    req->prepared = true;
  }

  absl::StatusOr<net::Url> u = net::ParseUrl(req->base_url);
  auto bad_url = [&](absl::string_view why) { return BadEndpointUrl(req->base_url, why); };
  if (!u.ok()) return bad_url(u.status().message());
  // A text without a scheme parses as a bare path; say so here rather than in the transport.
  if (u->scheme != "http" && u->scheme != "https") {
    return bad_url(absl::StrCat("unsupported protocol scheme ", Quote(u->scheme)));
  }
  if (u->host.empty()) return bad_url("no host");
  // S3 authenticates by signature; a password in the URL would only end up in error texts
  // and log lines (every transport error names the URL).
  if (u->has_user) return bad_url("user information is not supported");
  SetHeader(&req->headers, "Host", u->host);
  Sign(req, s3.auth(), now);
  return absl::OkStatus();
}

// Expects a request that has been through Prepare, which fills base_url. The path and query of
// base_url are replaced by those of the request.
absl::StatusOr<std::string> RequestUrl(const Request& req) {
  absl::StatusOr<net::Url> u = net::ParseUrl(req.base_url);
  if (!u.ok()) return BadEndpointUrl(req.base_url, u.status().message());
  u->path = EscapePath(req.path);
  u->raw_query = EncodeQuery(req.params);
  return u->String();
}

Bucket S3::Bucket(std::string name) const {
  // In the first case the name may become part of a host name, where case does not count; lowering
  // it here keeps the signed path in step with the host.
  if (!region_.s3_bucket_endpoint.empty() || region_.s3_lowercase_bucket) {
    absl::AsciiStrToLower(&name);
  }
  return s3::Bucket(*this, std::move(name));
}

// Sends the body with a single call to the client. `length` is announced as given and is not
// compared with what `body` delivers.
absl::Status Bucket::PutReader(absl::string_view path, Body body, int64_t length,
                               absl::string_view content_type, absl::string_view perm) const {
  Request req;
  req.method = "PUT";
  req.bucket = name_;
  req.path = std::string(path);
  req.headers["Content-Length"] = {absl::StrCat(length)};
  req.headers["Content-Type"] = {std::string(content_type)};
  req.headers["x-amz-acl"] = {std::string(perm)};
  req.payload = std::move(body);
  // The headers above come first because the signature covers Content-Type and x-amz-acl.
  if (absl::Status st = Prepare(&req, s3_, absl::Now()); !st.ok()) return st;
  absl::StatusOr<std::string> url = RequestUrl(req);
  if (!url.ok()) return url.status();

  net::HttpRequest http;
  http.method = req.method;
  http.url = *std::move(url);
  http.content_length = req.payload.read ? -1 : 0;
  for (const auto& [name, values] : req.headers) {
    // The length travels in content_length instead of the header list, so that it is not given
    // twice. The value set above applies only if no header supplies a number.
    if (absl::EqualsIgnoreCase(name, "Content-Length")) {
      int64_t n;
      if (!values.empty() && absl::SimpleAtoi(values.front(), &n)) http.content_length = n;
      continue;
    }
    for (const auto& v : values) http.headers.push_back({name, v});
  }
  // One connection per upload: the answer ends it.
  http.headers.push_back({"Connection", "close"});
  http.body = req.payload.read;
  // Shares its position with `read` for a Body made by OverBytes, so the client can start the body
  // over.
  http.rewind = req.payload.rewind;

  net::HttpResult r = net::DefaultClient()->Do(http);
  // Without a response there is no S3 answer to read, so the transport's own status is returned
  // and AsError finds no record in it.
  if (!r.response) return r.status;
  const net::HttpResponse& resp = *r.response;
  if (resp.status_code == 200 || resp.status_code == 204) return absl::OkStatus();
  return ToStatus(ReadError(resp.status_code, resp.status, resp.body));
}

}  // namespace rz::aws::s3
