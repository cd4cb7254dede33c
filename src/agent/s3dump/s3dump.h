// The S3 sample archive: series that cannot be delivered to the API become one
// gzip-compressed JSON object each in an S3 bucket, instead of being dropped.
//
// Object body (gzip at the default level, whatever compression-level says):
//   {"Endpoint":<api-uri>,"Token":<api-token>,"OSHostID":<low 32 bits of host-id>,
//    "Metrics":[ host-metrics, ... ]}                  (members in this order, compact)
// Object key: "dump-" StartTs "-" sha256-hex(body) ".json.gz", StartTs being the start of the
// first series of the first HostMetrics that has any. Content type "application/x-gzip",
// access control "private".
//
// The S3 endpoint is Amazon's for "us-east-1" unless AWS_ENDPOINT_URL_S3 or
// AWS_ENDPOINT_URL names another (an S3-compatible store), in path form.
//
// Archiving is meant to run off the caller's thread (the delivery tasks start each archive in
// a task of its own, delivery::ArchiveRunner): an upload may take up to the HTTP client's
// 60 s, and any number may run at once; they share only the read-only settings. Nothing is retried:
// a failed archive is logged and its series are gone. The secret key and the API token never reach
// a log line or an error text.
#ifndef RZ_AGENT_S3DUMP_S3DUMP_H_
#define RZ_AGENT_S3DUMP_S3DUMP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "aws/s3/s3.h"
#include "series/series.h"

namespace rz::s3dump {

// The options the archive reads: dump-bucket, dump-key, dump-secret, api-uri, api-token,
// host-id. `secret` and `api_token` are secrets.
struct Settings {
  std::string bucket, key, secret, api_uri, api_token;
  uint64_t host_id = 0;
};

// The content of one archive object.
struct payloadStruct {
  std::string endpoint;
  std::string token;
  uint32_t os_host_id = 0;
  const std::vector<series::HostMetrics>* metrics = nullptr;  // borrowed; null writes []
};

// The JSON text of `p` (see the top). Fails with the series writer's error for a value that
// has no JSON form ("json: unsupported value: NaN").
absl::StatusOr<std::string> EncodePayload(const payloadStruct& p);

// The SHA-256 digest of `data` in 64 lower-case hexadecimal digits.
std::string sha(std::string_view data);

// One archive target: the bucket handle of a fresh S3 client. Made per archive.
class S3Dumpster {
 public:
  // A client with the key pair and the region "us-east-1" (its S3 endpoint replaced by the
  // environment, see the top), and the handle of `bucket`.
  static S3Dumpster New(std::string_view bucket, std::string_view access_key,
                        std::string_view secret_key);

  // Encodes, compresses and uploads `metrics` under the key made of `start` and the digest
  // of the compressed bytes. Returns the key, or the first error: JSON encoding, compression
  // or the upload's (aws/s3/s3.h).
  absl::StatusOr<std::string> Dump(std::string_view start, std::string_view endpoint,
                                   std::string_view token, uint64_t host_id,
                                   const std::vector<series::HostMetrics>& metrics) const;

  const aws::s3::Bucket& bucket() const { return bucket_; }

 private:
  explicit S3Dumpster(aws::s3::Bucket bucket) : bucket_(std::move(bucket)) {}
  aws::s3::Bucket bucket_;
};

// Archives `metrics` and returns the object key. Errors: "dumpster not configured" (bucket,
// key or secret empty), "empty metrics array" (no series at all), or Dump's.
absl::StatusOr<std::string> dumpToS3(const Settings& s,
                                     const std::vector<series::HostMetrics>& metrics);

// Archives and logs the outcome at INFO, with the label naming the caller ("queuePending",
// "pushToFront", "sender", "sender(tout)"):
//   <label>: sample archived (<key>) [request time: 1.2s]
//   <label>: discarding oldest sample: upload error: <error> [request time: 850.3ms]
// Never throws for an expected failure. Runs on the caller's thread. Returns whether the
// unit was archived.
bool timedDumpToS3(const Settings& s, const std::vector<series::HostMetrics>& metrics,
                   std::string_view label);

// The same for series that are only made when asked for (a packed unit is inflated and
// parsed for it, about what packing it cost): without a bucket and keys the upload fails
// before it looks at the series, so `metrics` is then not called. Same log lines.
bool timedDumpToS3(const Settings& s,
                   const std::function<std::vector<series::HostMetrics>()>& metrics,
                   std::string_view label);

// Whether bucket, key and secret are all set (else "dumpster not configured").
bool Configured(const Settings& s);

}  // namespace rz::s3dump

#endif  // RZ_AGENT_S3DUMP_S3DUMP_H_
