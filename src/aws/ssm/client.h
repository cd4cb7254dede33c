// A client for the AWS Systems Manager Parameter Store: the one call the agent makes,
// GetParametersByPath, as signed JSON over HTTPS.
//
// The client runs before the agent's network set-up, so it has its own libcurl handle. It
// follows the usual AWS conventions:
//   credentials  AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN (optional)
//   region       AWS_REGION, else AWS_DEFAULT_REGION
//   endpoint     AWS_ENDPOINT_URL_SSM, else AWS_ENDPOINT_URL, else https://ssm.REGION.amazonaws.com
//   CA bundle    AWS_CA_BUNDLE, else the system's certificate store
//   proxy        libcurl's reading of https_proxy / HTTPS_PROXY / ALL_PROXY / NO_PROXY
// Secrets (the secret key, the session token, parameter values) never appear in errors.
#ifndef RZ_AWS_SSM_CLIENT_H_
#define RZ_AWS_SSM_CLIENT_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "aws/sigv4/signer.h"
#include "core/clock.h"

namespace rz::aws::ssm {

// Request of GetParametersByPath. Field names follow the wire format.
struct GetParametersByPathInput {
  std::string Path;
  bool WithDecryption = false;
  std::optional<bool> Recursive;  // left out of the request when unset
  std::string NextToken;          // left out of the request when empty
};

struct Parameter {
  std::string Name;
  std::optional<std::string> Value;  // unset when the service sent none
};

struct GetParametersByPathOutput {
  std::vector<Parameter> Parameters;
  std::string NextToken;  // empty on the last page
};

struct ClientOptions {
  std::string region;
  // Base URL, e.g. "https://ssm.eu-west-1.amazonaws.com" or "https://127.0.0.1:4443".
  std::string endpoint;
  sigv4::Credentials credentials;
  // PEM file of trusted roots; empty: the system's store.
  std::string ca_file;
  // Proxy URL; unset: libcurl's reading of the environment; empty: no proxy.
  std::optional<std::string> proxy;
  absl::Duration timeout = absl::Seconds(30);
  // Clock for request signing (borrowed; it must outlive the client); tests may fix it.
  Clock* clock = &RealClock();
};

// Reads ClientOptions from the environment (see the file comment). FailedPrecondition when
// no region or no credentials are configured.
absl::StatusOr<ClientOptions> OptionsFromEnvironment(
    const std::function<const char*(const char*)>& getenv);

class Client {
 public:
  // InvalidArgument when the options lack a region, credentials or a usable endpoint.
  static absl::StatusOr<std::unique_ptr<Client>> Create(ClientOptions options);
  // Create with OptionsFromEnvironment of the process environment.
  static absl::StatusOr<std::unique_ptr<Client>> FromEnvironment();

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One page of parameters under in.Path. Transport errors are Unavailable; an error answer
  // of the service carries its HTTP status, error type and message. Not thread-safe.
  absl::StatusOr<GetParametersByPathOutput> GetParametersByPath(const GetParametersByPathInput& in);

 private:
  explicit Client(ClientOptions options);

  ClientOptions options_;
  std::string host_;  // Host header: the endpoint's authority
  std::string url_;   // endpoint + "/"
  void* curl_ = nullptr;
};

// Reads the service's answer to GetParametersByPath: status 200 and a JSON object is a page
// of parameters; any other status is the service's error (its "__type" and message), and a
// 200 answer of another shape is "malformed answer: ...".
absl::StatusOr<GetParametersByPathOutput> DecodeGetParametersByPathAnswer(
    long status, std::string_view response);

}  // namespace rz::aws::ssm

#endif  // RZ_AWS_SSM_CLIENT_H_
