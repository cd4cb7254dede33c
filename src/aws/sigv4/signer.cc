#include "aws/sigv4/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace rz::aws::sigv4 {
namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// The installed Abseil has its own string_view type.
absl::string_view A(std::string_view s) { return absl::string_view(s.data(), s.size()); }

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool Unreserved(unsigned char c) {
  return absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Percent-encodes everything but the unreserved characters (and "/" when keep_slash).
std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UriDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string CanonicalQuery(std::string_view query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> params;
  for (absl::string_view part_view : absl::StrSplit(A(query), '&', absl::SkipEmpty())) {
    const std::string_view part(part_view.data(), part_view.size());
    const size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    params.emplace_back(UriEncode(UriDecode(name), false), UriEncode(UriDecode(value), false));
  }
  std::sort(params.begin(), params.end());
  std::vector<std::string> parts;
  parts.reserve(params.size());
  for (auto& [k, v] : params) parts.push_back(absl::StrCat(k, "=", v));
  return absl::StrJoin(parts, "&");
}

// Trims and collapses runs of spaces to one space.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : absl::StripAsciiWhitespace(A(v))) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string FindHeader(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (absl::EqualsIgnoreCase(k, A(name))) return v;
  }
  return "";
}

// Canonical headers block and the signed-headers list.
std::pair<std::string, std::string> CanonicalHeaders(const Request& req) {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [k, v] : req.headers) {
    headers[absl::AsciiStrToLower(k)].push_back(CanonicalHeaderValue(v));
  }
  std::string block;
  std::vector<std::string> names;
  for (const auto& [k, values] : headers) {
    absl::StrAppend(&block, k, ":", absl::StrJoin(values, ","), "\n");
    names.push_back(k);
  }
  return {block, absl::StrJoin(names, ";")};
}

std::string Scope(std::string_view amz_date, std::string_view region, std::string_view service) {
  return absl::StrCat(A(amz_date.substr(0, 8)), "/", A(region), "/", A(service), "/aws4_request");
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return Hex(out, sizeof out);
}

std::string CanonicalRequest(const Request& req) {
  const std::string path = req.path.empty() ? "/" : req.path;
  auto [headers, signed_headers] = CanonicalHeaders(req);
  return absl::StrCat(req.method, "\n", UriEncode(path, true), "\n", CanonicalQuery(req.query),
                      "\n", headers, "\n", signed_headers, "\n", Sha256Hex(req.body));
}

std::string StringToSign(std::string_view canonical_request, std::string_view amz_date,
                         std::string_view region, std::string_view service) {
  return absl::StrCat(kAlgorithm, "\n", A(amz_date), "\n", Scope(amz_date, region, service), "\n",
                      Sha256Hex(canonical_request));
}

std::string Authorization(const Request& req, const Credentials& creds, std::string_view region,
                          std::string_view service) {
  const std::string amz_date = FindHeader(req, "x-amz-date");
  const std::string canonical = CanonicalRequest(req);
  const std::string to_sign = StringToSign(canonical, amz_date, region, service);
  std::string key = Hmac("AWS4" + creds.secret_access_key, std::string_view(amz_date).substr(0, 8));
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  const std::string sig = Hmac(key, to_sign);
  return absl::StrCat(
      kAlgorithm, " Credential=", creds.access_key_id, "/", Scope(amz_date, region, service),
      ", SignedHeaders=", CanonicalHeaders(req).second,
      ", Signature=", Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

void Sign(Request* req, const Credentials& creds, std::string_view region, std::string_view service,
          absl::Time now) {
  if (FindHeader(*req, "x-amz-date").empty()) {
    req->headers.emplace_back("X-Amz-Date",
                              absl::FormatTime("%Y%m%dT%H%M%SZ", now, absl::UTCTimeZone()));
  }
  if (!creds.session_token.empty() && FindHeader(*req, "x-amz-security-token").empty()) {
    req->headers.emplace_back("X-Amz-Security-Token", creds.session_token);
  }
  req->headers.emplace_back("Authorization", Authorization(*req, creds, region, service));
}

}  // namespace rz::aws::sigv4
