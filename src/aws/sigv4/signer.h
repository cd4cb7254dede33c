// AWS Signature Version 4 request signing (the header form, "AWS4-HMAC-SHA256").
//
//   CanonicalRequest = Method \n CanonicalURI \n CanonicalQuery \n CanonicalHeaders \n
//                      SignedHeaders \n hex(SHA256(body))
//   StringToSign     = "AWS4-HMAC-SHA256" \n AmzDate \n Scope \n hex(SHA256(CanonicalRequest))
//   Scope            = YYYYMMDD/region/service/aws4_request
//   SigningKey       = HMAC(HMAC(HMAC(HMAC("AWS4"+secret, date), region), service), "aws4_request")
//   Authorization    = "AWS4-HMAC-SHA256 Credential=KEYID/Scope, SignedHeaders=..., Signature=hex"
#ifndef RZ_AWS_SIGV4_SIGNER_H_
#define RZ_AWS_SIGV4_SIGNER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace rz::aws::sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // secret: never logged
  std::string session_token;      // optional; secret: never logged

  bool empty() const { return access_key_id.empty() || secret_access_key.empty(); }
};

// A request as it will be sent.
struct Request {
  std::string method;
  // Path without query, not yet percent-encoded ("/" for the root; empty counts as "/").
  std::string path;
  // Query string without "?", as sent (percent-encoded or not); empty for none.
  std::string query;
  // Header names in any case; Host must be among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// The canonical request of `req`, signing every header it carries.
std::string CanonicalRequest(const Request& req);

// The string to sign for a canonical request at `amz_date` (YYYYMMDDTHHMMSSZ).
std::string StringToSign(std::string_view canonical_request, std::string_view amz_date,
                         std::string_view region, std::string_view service);

// Signs `req` in place: adds X-Amz-Date (from `now`, unless the request already carries
// one), X-Amz-Security-Token when the credentials have a session token, then Authorization.
void Sign(Request* req, const Credentials& creds, std::string_view region, std::string_view service,
          absl::Time now);

// The value of the Authorization header `Sign` would add (the request must already carry
// X-Amz-Date).
std::string Authorization(const Request& req, const Credentials& creds, std::string_view region,
                          std::string_view service);

}  // namespace rz::aws::sigv4

#endif  // RZ_AWS_SIGV4_SIGNER_H_
