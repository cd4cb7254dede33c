// The local HTTPS API stand-in and an API client that trusts its test CA, for the tests of
// check-ins and events.
//
//   auto api = checkin::testing::LocalApi::Start();   // nullptr on failure
//   api->stand_in().Enqueue({.status = 204});
//   checkin::Setup("ro-zavizuvoda", "1.9.178", line, api->client());
#ifndef RZ_CHECKIN_TESTING_API_FIXTURE_H_
#define RZ_CHECKIN_TESTING_API_FIXTURE_H_

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "api/client.h"
#include "api/testing/stand_in.h"
#include "net/transport.h"

namespace rz::checkin::testing {

class LocalApi {
 public:
  // Starts the stand-in, points the API base URI at it and makes a client whose transport
  // trusts the stand-in's test CA (through SSL_CERT_FILE, restored on destruction).
  static std::unique_ptr<LocalApi> Start() {
    auto s = api::testing::ApiStandIn::Start(api::testing::ApiStandIn::Scheme::kHttps);
    if (!s.ok()) return nullptr;
    std::unique_ptr<LocalApi> api(new LocalApi);
    api->stand_in_ = std::move(*s);
    if (const char* old = getenv("SSL_CERT_FILE")) api->old_cert_file_ = old;
    setenv("SSL_CERT_FILE", api->stand_in_->ca()->ca_file().c_str(), 1);
    api::SetApiUri(api->stand_in_->BaseUri());
    api->client_ = std::make_shared<api::Client>(
        "test-token", std::make_shared<net::HttpClient>(
                          std::make_shared<net::CurlTransport>(net::TransportOptions{}),
                          absl::Seconds(10), true));
    return api;
  }

  ~LocalApi() {
    api::SetApiUri(std::string(api::kDefaultApiUri));
    if (old_cert_file_) {
      setenv("SSL_CERT_FILE", old_cert_file_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  api::testing::ApiStandIn& stand_in() { return *stand_in_; }
  const std::shared_ptr<api::Client>& client() { return client_; }

 private:
  LocalApi() = default;
  std::unique_ptr<api::testing::ApiStandIn> stand_in_;
  std::shared_ptr<api::Client> client_;
  std::optional<std::string> old_cert_file_;
};

}  // namespace rz::checkin::testing

#endif  // RZ_CHECKIN_TESTING_API_FIXTURE_H_
