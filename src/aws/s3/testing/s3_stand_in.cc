#include "aws/s3/testing/s3_stand_in.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "net/testing/test_pki.h"

namespace rz::aws::s3::testing {
namespace {

// The query parameters S3 includes in the signed resource.
const std::set<std::string>& SignedSubResources() {
  static const auto* s = new std::set<std::string>{"acl",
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
                                                   "response-content-encoding"};
  return *s;
}

std::string Base64HmacSha1(const std::string& key, const std::string& msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &md_len);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  return std::string(reinterpret_cast<char*>(b64), n);
}

// The text S3 signs for this request, computed from what arrived on the wire.
std::string ServerStringToSign(const httplib::Request& req) {
  // Headers arrive one line per value; group the x-amz- ones by lower-cased name, values in
  // arrival order.
  std::map<std::string, std::vector<std::string>> amz;
  for (const auto& [name, value] : req.headers) {
    std::string lower = absl::AsciiStrToLower(name);
    if (lower.rfind("x-amz-", 0) == 0) amz[lower].push_back(value);
  }
  std::string date = amz.count("x-amz-date") ? "" : req.get_header_value("Date");
  std::string text = req.method + "\n" + req.get_header_value("Content-MD5") + "\n" +
                     req.get_header_value("Content-Type") + "\n" + date + "\n";
  for (const auto& [name, values] : amz) text += name + ":" + absl::StrJoin(values, ",") + "\n";
  text += req.path;
  std::vector<std::string> sub;
  for (const auto& [name, value] : req.params) {
    if (SignedSubResources().count(name) == 0) continue;
    sub.push_back(value.empty() ? name : name + "=" + value);
  }
  std::sort(sub.begin(), sub.end());
  if (!sub.empty()) text += "?" + absl::StrJoin(sub, "&");
  return text;
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string ErrorXml(const std::string& code, const std::string& message,
                     const std::string& extra = "") {
  return absl::StrCat("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>", code,
                      "</Code><Message>", XmlEscape(message), "</Message>", extra,
                      "<RequestId>4442587FB7D0A2F9</RequestId><HostId>stand-in</HostId></Error>");
}

}  // namespace

std::string S3StandIn::Seen::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (absl::EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

std::unique_ptr<S3StandIn> S3StandIn::Start(Scheme scheme,
                                            std::map<std::string, std::string> keys) {
  std::unique_ptr<S3StandIn> s(new S3StandIn());
  s->keys_ = std::move(keys);
  if (scheme == Scheme::kHttps) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        absl::StrCat(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "/rz_s3_XXXXXX");
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    s->dir_ = templ;
    s->ca_file_ = s->dir_ + "/ca.pem";
    net::testing::TestPki pki = net::testing::MakeTestPki();
    std::ofstream(s->ca_file_) << pki.ca_pem;
    s->server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.get(), pki.server_key.get());
    s->scheme_ = "https";
  } else {
    s->server_ = std::make_unique<httplib::Server>();
    s->scheme_ = "http";
  }
  // Enough workers for many uploads held back at once.
  s->server_->new_task_queue = [] { return new httplib::ThreadPool(24); };
  S3StandIn* self = s.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    self->Handle(&req, &res);
  };
  s->server_->Put(".*", handler);
  s->server_->Get(".*", handler);
  s->server_->Post(".*", handler);
  s->server_->Delete(".*", handler);
  s->server_->set_keep_alive_timeout(1);
  s->port_ = s->server_->bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) std::abort();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  s->thread_ = std::thread([self, ended] {
    self->server_->listen_after_bind();
    ended->store(true);
  });
  // Ready, or a clear failure: the server thread may be slow to start on a loaded machine,
  // but not for ever, and it may end at once (listening failed).
  const absl::Time limit = absl::Now() + absl::Seconds(30);
  while (!s->server_->is_running()) {
    if (ended->load() || absl::Now() > limit) {
      std::fprintf(stderr, "S3 stand-in: the server on port %d %s\n", s->port_,
                   ended->load() ? "stopped before it was ready" : "is not ready after 30 s");
      std::abort();
    }
    absl::SleepFor(absl::Milliseconds(2));
  }
  return s;
}

S3StandIn::~S3StandIn() {
  stopping_.Notify();
  server_->stop();
  thread_.join();
  if (!ca_file_.empty()) std::remove(ca_file_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

std::string S3StandIn::Endpoint(const std::string& host) const {
  return absl::StrCat(scheme_, "://", host, ":", port_);
}

void S3StandIn::Enqueue(Answer a) {
  absl::MutexLock l(&mu_);
  answers_.push_back(std::move(a));
}

void S3StandIn::SetDelay(absl::Duration d) {
  absl::MutexLock l(&mu_);
  delay_ = d;
}

std::optional<S3StandIn::Object> S3StandIn::Get(const std::string& bucket,
                                                const std::string& key) const {
  absl::MutexLock l(&mu_);
  auto it = objects_.find({bucket, key});
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> S3StandIn::Keys(const std::string& bucket) const {
  absl::MutexLock l(&mu_);
  std::vector<std::string> out;
  for (const auto& [bk, o] : objects_) {
    if (bk.first == bucket) out.push_back(bk.second);
  }
  return out;
}

std::vector<S3StandIn::Seen> S3StandIn::Requests() const {
  absl::MutexLock l(&mu_);
  return seen_;
}

size_t S3StandIn::RequestCount() const {
  absl::MutexLock l(&mu_);
  return seen_.size();
}

bool S3StandIn::WaitForRequests(size_t n, absl::Duration timeout) const {
  absl::MutexLock l(&mu_);
  auto enough = [this, n]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return seen_.size() >= n; };
  return mu_.AwaitWithTimeout(absl::Condition(&enough), timeout);
}

int S3StandIn::PeakInFlight() const {
  absl::MutexLock l(&mu_);
  return peak_in_flight_;
}

void S3StandIn::Handle(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);

  Seen seen;
  seen.method = req.method;
  seen.path = req.path;
  for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
  seen.string_to_sign = ServerStringToSign(req);

  // Authorization: "AWS " access-key ":" signature.
  std::string auth = req.get_header_value("Authorization");
  std::string access_key, signature;
  if (absl::StartsWith(auth, "AWS ")) {
    size_t colon = auth.rfind(':');
    if (colon != std::string::npos && colon > 4) {
      access_key = auth.substr(4, colon - 4);
      signature = auth.substr(colon + 1);
    }
  }
  auto key = keys_.find(access_key);
  seen.signature_ok =
      key != keys_.end() && Base64HmacSha1(key->second, seen.string_to_sign) == signature;

  absl::Duration delay;
  std::optional<Answer> scripted;
  {
    absl::MutexLock l(&mu_);
    seen_.push_back(seen);
    peak_in_flight_ = std::max(peak_in_flight_, ++in_flight_);
    delay = delay_;
    if (!answers_.empty()) {
      scripted = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  if (delay > absl::ZeroDuration()) stopping_.WaitForNotificationWithTimeout(delay);

  auto error = [&res](int status, const std::string& code, const std::string& message,
                      const std::string& extra = "") {
    res.status = status;
    res.set_content(ErrorXml(code, message, extra), "application/xml");
  };
  if (scripted) {
    res.status = scripted->status;
    if (!scripted->body.empty()) res.set_content(scripted->body, "application/xml");
  } else if (key == keys_.end()) {
    error(403, "InvalidAccessKeyId",
          "The AWS Access Key Id you provided does not exist in our records.");
  } else if (!seen.signature_ok) {
    error(403, "SignatureDoesNotMatch",
          "The request signature we calculated does not match the signature you provided. "
          "Check your key and signing method.",
          absl::StrCat("<StringToSign>", XmlEscape(seen.string_to_sign), "</StringToSign>"));
  } else {
    // The request's time must be within 15 minutes of ours.
    std::string when = req.has_header("x-amz-date") ? req.get_header_value("x-amz-date")
                                                    : req.get_header_value("Date");
    absl::Time t;
    std::string err;
    bool parsed =
        absl::ParseTime("%a, %d %b %Y %H:%M:%S UTC", when, absl::UTCTimeZone(), &t, &err) ||
        absl::ParseTime("%a, %d %b %Y %H:%M:%S GMT", when, absl::UTCTimeZone(), &t, &err);
    size_t slash = req.path.find('/', 1);
    if (!parsed) {
      error(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header");
    } else if (absl::AbsDuration(absl::Now() - t) > absl::Minutes(15)) {
      error(403, "RequestTimeTooSkewed",
            "The difference between the request time and the current time is too large.");
    } else if (req.method != "PUT") {
      error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
    } else if (slash == std::string::npos || slash + 1 == req.path.size()) {
      error(400, "InvalidRequest", "The stand-in stores objects only: PUT /bucket/key.");
    } else {
      Object o{req.body, req.get_header_value("Content-Type"), req.get_header_value("x-amz-acl")};
      {
        absl::MutexLock l(&mu_);
        objects_[{req.path.substr(1, slash - 1), req.path.substr(slash + 1)}] = std::move(o);
      }
      res.status = 200;
      res.set_header("ETag", "\"stand-in\"");
    }
  }
  absl::MutexLock l(&mu_);
  --in_flight_;
}

}  // namespace rz::aws::s3::testing
