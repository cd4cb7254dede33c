/*
 * Runs an HTTPS server on its own thread and answers each POST to / from pages that a test puts in
 * beforehand. The constructor returns once the server runs; from then on Handle works on the
 * server's threads while the test calls AddPage, FailWith and requests, so the pages, the failure
 * and the list of seen requests share mu_. Handle recomputes the signature, records the request,
 * then picks the answer: a set failure first, a signature error next, a page last.
 */
#include "aws/ssm/testing/fake_ssm_server.h"

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "net/testing/test_pki.h"
#include "nlohmann/json.hpp"

namespace rz::aws::ssm::testutil {
namespace {

// The value of "Key=value" inside an Authorization header.
std::string AuthField(const std::string& auth, const std::string& key) {
  // From "Credential=AK/x, SignedHeaders=host;x-amz-date, Signature=ab" the key SignedHeaders
  // gives "host;x-amz-date": a value ends before the next comma, or at the end of the text for the
  // last field. A missing key gives "".
  const size_t at = auth.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size() + 1;
  const size_t end = auth.find(',', begin);
  return auth.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

FakeSsmServer::FakeSsmServer(sigv4::Credentials creds, std::string region)
    : creds_(std::move(creds)), region_(std::move(region)) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = absl::StrCat(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "/rz_ssm_XXXXXX");
  // mkdtemp replaces the X's inside templ, so dir_ can take the name only after this call.
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  dir_ = templ;
  ca_file_ = dir_ + "/ca.pem";
  rz::net::testing::TestPki pki = rz::net::testing::MakeTestPki();
  std::ofstream(ca_file_) << pki.ca_pem;
  server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.get(), pki.server_key.get());
  server_->Post("/",
                [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
  server_->set_keep_alive_timeout(1);
  // Binding comes before the thread starts, so port_ is set and endpoint() is valid when the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

FakeSsmServer::~FakeSsmServer() {
  // stop() makes listen_after_bind return, and after the join the server thread no longer uses the
  // members. rmdir needs an empty directory, so the file goes first.
  server_->stop();
  thread_.join();
  std::remove(ca_file_.c_str());
  rmdir(dir_.c_str());
}

std::string FakeSsmServer::endpoint() const { return absl::StrCat("https://127.0.0.1:", port_); }

void FakeSsmServer::AddPage(const std::string& path, const std::string& token, Page page) {
  absl::MutexLock lock(&mu_);
  pages_[{path, token}] = std::move(page);
}

void FakeSsmServer::FailWith(int status, std::string body) {
  absl::MutexLock lock(&mu_);
  failure_ = std::make_pair(status, std::move(body));
}

std::vector<FakeSsmServer::Seen> FakeSsmServer::requests() const {
  absl::MutexLock lock(&mu_);
  return seen_;
}

void FakeSsmServer::Handle(const httplib::Request& req, httplib::Response& res) {
  Seen seen;
  // Signature: recompute it from the headers the client says it signed.
  const std::string auth = req.get_header_value("Authorization");
  sigv4::Request again;
  again.method = req.method;
  again.path = req.path;
  again.body = req.body;
  // Without an Authorization header the split yields one empty name; the !auth.empty() test below
  // still refuses the request.
  for (absl::string_view name : absl::StrSplit(AuthField(auth, "SignedHeaders"), ';')) {
    again.headers.emplace_back(std::string(name), req.get_header_value(std::string(name).c_str()));
  }
  const std::string scope = AuthField(auth, "Credential");
  seen.signature_ok =
      !auth.empty() &&
      scope.find(absl::StrCat("/", region_, "/ssm/aws4_request")) != std::string::npos &&
      auth == sigv4::Authorization(again, creds_, region_, "ssm") &&
      req.get_header_value("X-Amz-Target") == "AmazonSSM.GetParametersByPath" &&
      req.get_header_value("Content-Type") == "application/x-amz-json-1.1";
  seen.security_token = req.get_header_value("X-Amz-Security-Token");

  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_object()) {
    seen.path = body.value("Path", "");
    seen.next_token = body.value("NextToken", "");
    seen.with_decryption = body.value("WithDecryption", false);
    seen.recursive_sent = body.contains("Recursive");
  }

  absl::MutexLock lock(&mu_);
  // Recorded before an answer is chosen, so refused and failed requests show up in requests() too.
  seen_.push_back(seen);
  if (failure_.has_value()) {
    res.status = failure_->first;
    res.set_content(failure_->second, "application/x-amz-json-1.1");
    return;
  }
  if (!seen.signature_ok) {
    res.status = 400;
    res.set_content(
        R"({"__type":"InvalidSignatureException","message":"The request signature we calculated does not match the signature you provided."})",
        "application/x-amz-json-1.1");
    return;
  }
  nlohmann::json out = {{"Parameters", nlohmann::json::array()}};
  // A pair that no AddPage gave is answered with an empty array and no NextToken, not with an
  // error.
  auto it = pages_.find({seen.path, seen.next_token});
  if (it != pages_.end()) {
    for (const auto& [name, value] : it->second.parameters) {
      nlohmann::json p = {{"Name", name}, {"Type", "SecureString"}, {"Version", 1}};
      if (value.has_value()) p["Value"] = *value;
      out["Parameters"].push_back(p);
    }
    if (!it->second.next_token.empty()) out["NextToken"] = it->second.next_token;
  }
  res.set_content(out.dump(), "application/x-amz-json-1.1");
}

}  // namespace rz::aws::ssm::testutil
