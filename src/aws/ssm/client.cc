#include "aws/ssm/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/redact.h"
#include "nlohmann/json.hpp"

namespace rz::aws::ssm {
namespace {

constexpr char kService[] = "ssm";
constexpr char kTarget[] = "AmazonSSM.GetParametersByPath";
constexpr size_t kMaxErrorText = 300;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Error texts from the service are cut short and kept to one line.
std::string Shorten(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (s.size() > kMaxErrorText) {
    s.resize(kMaxErrorText);
    s.append("...");
  }
  return s;
}

std::string Env(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

absl::StatusOr<ClientOptions> OptionsFromEnvironment(
    const std::function<const char*(const char*)>& getenv) {
  ClientOptions o;
  o.region = Env(getenv, "AWS_REGION");
  if (o.region.empty()) o.region = Env(getenv, "AWS_DEFAULT_REGION");
  if (o.region.empty()) {
    return absl::FailedPreconditionError(
        "parameter store: no AWS region (set AWS_REGION or AWS_DEFAULT_REGION)");
  }
  o.credentials.access_key_id = Env(getenv, "AWS_ACCESS_KEY_ID");
  o.credentials.secret_access_key = Env(getenv, "AWS_SECRET_ACCESS_KEY");
  o.credentials.session_token = Env(getenv, "AWS_SESSION_TOKEN");
  if (o.credentials.empty()) {
    return absl::FailedPreconditionError(
        "parameter store: no AWS credentials (set AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY)");
  }
  o.endpoint = Env(getenv, "AWS_ENDPOINT_URL_SSM");
  if (o.endpoint.empty()) o.endpoint = Env(getenv, "AWS_ENDPOINT_URL");
  if (o.endpoint.empty()) o.endpoint = "https://ssm." + o.region + ".amazonaws.com";
  o.ca_file = Env(getenv, "AWS_CA_BUNDLE");
  return o;
}

absl::StatusOr<std::unique_ptr<Client>> Client::FromEnvironment() {
  auto options = OptionsFromEnvironment([](const char* name) { return std::getenv(name); });
  if (!options.ok()) return options.status();
  return Create(std::move(*options));
}

absl::StatusOr<std::unique_ptr<Client>> Client::Create(ClientOptions options) {
  if (options.region.empty()) return absl::InvalidArgumentError("parameter store: no region");
  if (options.credentials.empty()) {
    return absl::InvalidArgumentError("parameter store: no credentials");
  }
  // Parameter values come back decrypted: only TLS will do.
  constexpr std::string_view kScheme = "https://";
  std::string_view endpoint = options.endpoint;
  if (endpoint.substr(0, kScheme.size()) != kScheme) {
    return absl::InvalidArgumentError("parameter store: endpoint must be an https URL: " +
                                      RedactUrlPassword(options.endpoint));
  }
  endpoint.remove_prefix(kScheme.size());
  const std::string host(endpoint.substr(0, endpoint.find('/')));
  if (host.empty() || host.find('@') != std::string::npos) {
    return absl::InvalidArgumentError("parameter store: bad endpoint: " +
                                      RedactUrlPassword(options.endpoint));
  }
  GlobalInit();
  std::unique_ptr<Client> c(new Client(std::move(options)));
  c->host_ = host;
  c->url_ = "https://" + host + "/";
  c->curl_ = curl_easy_init();
  if (c->curl_ == nullptr) return absl::InternalError("parameter store: curl_easy_init failed");
  return c;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

absl::StatusOr<GetParametersByPathOutput> Client::GetParametersByPath(
    const GetParametersByPathInput& in) {
  nlohmann::json body = {{"Path", in.Path}, {"WithDecryption", in.WithDecryption}};
  if (in.Recursive.has_value()) body["Recursive"] = *in.Recursive;
  if (!in.NextToken.empty()) body["NextToken"] = in.NextToken;

  sigv4::Request req;
  req.method = "POST";
  req.path = "/";
  req.headers = {
      {"Host", host_}, {"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", kTarget}};
  req.body = body.dump();
  sigv4::Sign(&req, options_.credentials, options_.region, kService, options_.clock->Now());

  CURL* curl = static_cast<CURL*>(curl_);
  curl_easy_reset(curl);
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  std::string response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(absl::ToInt64Milliseconds(options_.timeout)));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  // Unset: libcurl takes the proxy from the environment (https_proxy, NO_PROXY, ...).
  if (options_.proxy.has_value()) curl_easy_setopt(curl, CURLOPT_PROXY, options_.proxy->c_str());
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    std::string text = absl::StrCat("parameter store: ", kTarget, ": ", curl_easy_strerror(rc));
    if (errbuf[0] != '\0') absl::StrAppend(&text, " (", errbuf, ")");
    return absl::UnavailableError(text);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return DecodeGetParametersByPathAnswer(status, response);
}

absl::StatusOr<GetParametersByPathOutput> DecodeGetParametersByPathAnswer(
    long status, std::string_view response) {
  const nlohmann::json doc = nlohmann::json::parse(response, nullptr, /*allow_exceptions=*/false);
  if (status != 200) {
    std::string type, message;
    if (doc.is_object()) {
      if (auto t = doc.find("__type"); t != doc.end() && t->is_string()) type = *t;
      for (const char* key : {"message", "Message"}) {
        if (auto m = doc.find(key); m != doc.end() && m->is_string()) message = *m;
      }
    }
    if (const size_t hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
    std::string text = absl::StrCat("parameter store: ", kTarget, ": HTTP ", status);
    if (!type.empty()) absl::StrAppend(&text, " ", Shorten(type));
    if (!message.empty()) absl::StrAppend(&text, ": ", Shorten(message));
    if (status >= 500 || status == 429) return absl::UnavailableError(text);
    if (status == 401 || status == 403 || absl::StrContains(type, "AccessDenied") ||
        absl::StrContains(type, "Signature") || absl::StrContains(type, "Token")) {
      return absl::PermissionDeniedError(text);
    }
    return absl::FailedPreconditionError(text);
  }
  auto malformed = [&](const char* why) {
    return absl::InternalError(
        absl::StrCat("parameter store: ", kTarget, ": malformed answer: ", why));
  };
  if (!doc.is_object()) return malformed("not a JSON object");
  GetParametersByPathOutput out;
  if (auto p = doc.find("Parameters"); p != doc.end() && !p->is_null()) {
    if (!p->is_array()) return malformed("Parameters is not an array");
    for (const auto& e : *p) {
      if (!e.is_object()) return malformed("a parameter is not an object");
      auto name = e.find("Name");
      if (name == e.end() || !name->is_string()) return malformed("a parameter has no Name");
      Parameter param;
      param.Name = *name;
      if (auto v = e.find("Value"); v != e.end() && v->is_string()) {
        param.Value = v->get<std::string>();
      }
      out.Parameters.push_back(std::move(param));
    }
  }
  if (auto t = doc.find("NextToken"); t != doc.end() && t->is_string()) out.NextToken = *t;
  return out;
}

}  // namespace rz::aws::ssm
