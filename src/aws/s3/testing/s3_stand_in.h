// A local stand-in for Amazon S3, for tests: plain HTTP or HTTPS with a test CA made at run
// time, objects kept in memory, every request's Signature Version 2 checked with a
// computation of its own (it shares no code with the client's signer).
//
//   auto s3 = S3StandIn::Start(S3StandIn::Scheme::kHttps, {{"AKID", "secret"}});
//   setenv("SSL_CERT_FILE", s3->ca_file().c_str(), 1);   // trust the test CA
//   ... upload to s3->Endpoint() ...
//   std::optional<S3StandIn::Object> o = s3->Get("bucket", "key");
//
// Answers: a PUT whose signature checks out stores the object and gets 200; a bad or
// missing signature, an unknown access key or a Date more than 15 minutes off gets 403 with
// an XML error document as S3 writes it. A test can script the next answers instead
// (Enqueue): any status, with an XML error document or with no body at all.
#ifndef RZ_AWS_S3_TESTING_S3_STAND_IN_H_
#define RZ_AWS_S3_TESTING_S3_STAND_IN_H_

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace httplib {
class Server;
}

namespace rz::aws::s3::testing {

class S3StandIn {
 public:
  enum class Scheme { kHttp, kHttps };

  // A stored object.
  struct Object {
    std::string body;
    std::string content_type;
    std::string acl;  // the x-amz-acl header
  };

  // One request as the stand-in saw it.
  struct Seen {
    std::string method;
    std::string path;  // decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;
    bool signature_ok = false;
    std::string string_to_sign;                         // what the stand-in computed
    std::string Header(const std::string& name) const;  // case-insensitive, "" when absent
  };

  // A scripted answer. An empty body sends a bare status.
  struct Answer {
    int status = 200;
    std::string body;
  };

  // Listens on 127.0.0.1 (free port). `keys` maps access keys to secret keys.
  static std::unique_ptr<S3StandIn> Start(Scheme scheme, std::map<std::string, std::string> keys);
  ~S3StandIn();

  int port() const { return port_; }
  // "http(s)://HOST:PORT"; the certificate names 127.0.0.1, ::1 and localhost.
  std::string Endpoint(const std::string& host = "127.0.0.1") const;
  // The test CA (HTTPS only), as a PEM file.
  const std::string& ca_file() const { return ca_file_; }

  // The next requests get these answers, in order, whatever their signature; nothing is
  // stored for them.
  void Enqueue(Answer a);
  // Every answer is held back this long (cut short when the stand-in stops).
  void SetDelay(absl::Duration d);

  std::optional<Object> Get(const std::string& bucket, const std::string& key) const;
  std::vector<std::string> Keys(const std::string& bucket) const;
  std::vector<Seen> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests arrived; false after `timeout`.
  bool WaitForRequests(size_t n, absl::Duration timeout) const;
  // The most requests that were being handled at one time.
  int PeakInFlight() const;

 private:
  S3StandIn() = default;
  void Handle(const void* req, void* res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_;
  std::string dir_;
  std::string ca_file_;
  std::map<std::string, std::string> keys_;
  absl::Notification stopping_;

  mutable absl::Mutex mu_;
  std::map<std::pair<std::string, std::string>, Object> objects_ ABSL_GUARDED_BY(mu_);
  std::vector<Seen> seen_ ABSL_GUARDED_BY(mu_);
  std::deque<Answer> answers_ ABSL_GUARDED_BY(mu_);
  absl::Duration delay_ ABSL_GUARDED_BY(mu_) = absl::ZeroDuration();
  int in_flight_ ABSL_GUARDED_BY(mu_) = 0;
  int peak_in_flight_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace rz::aws::s3::testing

#endif  // RZ_AWS_S3_TESTING_S3_STAND_IN_H_
