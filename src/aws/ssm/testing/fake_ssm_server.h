// A local HTTPS stand-in for the Parameter Store's GetParametersByPath. It checks each
// request's Signature Version 4 Authorization header against the credentials it was given
// (answering InvalidSignatureException when it does not match), serves pages of parameters
// keyed by (Path, NextToken) and records what it was asked.
#ifndef RZ_AWS_SSM_TESTING_FAKE_SSM_SERVER_H_
#define RZ_AWS_SSM_TESTING_FAKE_SSM_SERVER_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "aws/sigv4/signer.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace rz::aws::ssm::testutil {

class FakeSsmServer {
 public:
  struct Page {
    std::vector<std::pair<std::string, std::optional<std::string>>> parameters;  // name, value
    std::string next_token;
  };
  struct Seen {
    std::string path;
    std::string next_token;
    bool with_decryption = false;
    bool recursive_sent = false;
    bool signature_ok = false;
    std::string security_token;
  };

  // Starts listening on 127.0.0.1 at a free port; the CA certificate is written to a fresh
  // temporary directory.
  FakeSsmServer(sigv4::Credentials creds, std::string region);
  ~FakeSsmServer();

  // The page answered to a request for `path` carrying `token` ("" for the first page).
  void AddPage(const std::string& path, const std::string& token, Page page);
  // Every later request gets this HTTP status and body.
  void FailWith(int status, std::string body);

  std::string endpoint() const;  // https://127.0.0.1:PORT
  const std::string& ca_file() const { return ca_file_; }
  std::vector<Seen> requests() const;

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);

  sigv4::Credentials creds_;
  std::string region_;
  std::string dir_;
  std::string ca_file_;
  int port_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;

  mutable absl::Mutex mu_;
  std::map<std::pair<std::string, std::string>, Page> pages_ ABSL_GUARDED_BY(mu_);
  std::vector<Seen> seen_ ABSL_GUARDED_BY(mu_);
  std::optional<std::pair<int, std::string>> failure_ ABSL_GUARDED_BY(mu_);
};

}  // namespace rz::aws::ssm::testutil

#endif  // RZ_AWS_SSM_TESTING_FAKE_SSM_SERVER_H_
