/*
 * Packs a batch of host metrics into gzip-compressed JSON and stores it as one private S3 object.
 * timedDumpToS3 calls dumpToS3, which refuses incomplete settings or a batch without series, then
 * builds a client and lets Dump encode, compress, name and upload. Errors travel up as a status
 * until timedDumpToS3 logs them and returns a plain bool. No client is kept between calls.
 */
#include "agent/s3dump/s3dump.h"

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "core/json/json.h"
#include "core/text.h"
#include "log/log.h"
#include "series/codec.h"

namespace rz::s3dump {
namespace {

constexpr absl::string_view kContentType = "application/x-gzip";

}  // namespace

absl::StatusOr<std::string> EncodePayload(const payloadStruct& p) {
  std::string out = "{\"Endpoint\":";
  json::AppendString(&out, p.endpoint);
  out += ",\"Token\":";
  json::AppendString(&out, p.token);
  out += ",\"OSHostID\":";
  json::AppendUint(&out, p.os_host_id);
  out += ",\"Metrics\":";
  // A null pointer becomes JSON null, while an empty vector still goes through the series encoder.
  // If that encoder fails, the text built so far is dropped.
  if (p.metrics == nullptr) {
    out += "null";
  } else if (absl::Status st = series::AppendSeriesJson(&out, *p.metrics); !st.ok()) {
    return st;
  }
  out += "}";
  return out;
}

// The buffer fits the largest digest OpenSSL offers. SHA-256 sets len to 32, which gives 64 hex
// digits.
std::string sha(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(md), len));
}

S3Dumpster S3Dumpster::New(std::string_view bucket, std::string_view access_key,
                           std::string_view secret_key) {
  aws::Region region = aws::WithS3EndpointFromEnvironment(
      aws::USEast, [](const char* name) { return std::getenv(name); });
  aws::s3::S3 client(aws::Auth{std::string(access_key), std::string(secret_key)},
                     std::move(region));
  return S3Dumpster(client.Bucket(std::string(bucket)));
}

absl::StatusOr<std::string> S3Dumpster::Dump(
    std::string_view start, std::string_view endpoint, std::string_view token, uint64_t host_id,
    const std::vector<series::HostMetrics>& metrics) const {
  payloadStruct p{std::string(endpoint), std::string(token), static_cast<uint32_t>(host_id),
                  &metrics};
  absl::StatusOr<std::string> json = EncodePayload(p);
  if (!json.ok()) return json.status();
  absl::StatusOr<std::string> gz = series::Gzip(*json, series::kDefaultCompression);
  if (!gz.ok()) return gz.status();
  // The hash covers the compressed bytes, so batches with the same start but different content get
  // different keys. A start of "60" gives "dump-60-", the 64 digits and ".json.gz".
  std::string key = absl::StrCat("dump-", absl::string_view(start.data(), start.size()), "-",
                                 sha(*gz), ".json.gz");
  absl::Status st =
      bucket_.PutReader(key, aws::s3::Body::OverBytes(*gz), static_cast<int64_t>(gz->size()),
                        kContentType, aws::s3::kPrivate);
  if (!st.ok()) return st;
  return key;
}

// Only the bucket and the two keys are required; an empty API address or token does not stop a
// dump.
bool Configured(const Settings& s) {
  return !s.bucket.empty() && !s.key.empty() && !s.secret.empty();
}

absl::StatusOr<std::string> dumpToS3(const Settings& s,
                                     const std::vector<series::HostMetrics>& metrics) {
  if (!Configured(s)) {
    return absl::FailedPreconditionError("dumpster not configured");
  }
  // Hosts without series are skipped. The start in the key is that of the first series found in
  // list order, which need not be the earliest.
  const series::MetricSeries* first = nullptr;
  for (const auto& hm : metrics) {
    if (!hm.metrics.empty()) {
      first = &hm.metrics.front();
      break;
    }
  }
  if (first == nullptr) return absl::InvalidArgumentError("empty metrics array");
  return S3Dumpster::New(s.bucket, s.key, s.secret)
      .Dump(absl::StrCat(first->start_ts), s.api_uri, s.api_token, s.host_id, metrics);
}

bool timedDumpToS3(const Settings& s, const std::vector<series::HostMetrics>& metrics,
                   std::string_view label) {
  // The time covers encoding and compression as well as the upload.
  auto start = std::chrono::steady_clock::now();
  absl::StatusOr<std::string> key = dumpToS3(s, metrics);
  std::string took = FormatDuration(std::chrono::steady_clock::now() - start);
  if (!key.ok()) {
    log::Printf("%s: discarding oldest sample: upload error: %s [request time: %s]", label,
                key.status().message(), took);
    return false;
  }
  log::Printf("%s: sample archived (%s) [request time: %s]", label, *key, took);
  return true;
}

bool timedDumpToS3(const Settings& s,
                   const std::function<std::vector<series::HostMetrics>()>& metrics,
                   std::string_view label) {
  // Without settings the producer is never called. The empty batch still reaches the usual log
  // line, which says "dumpster not configured" because dumpToS3 checks the settings before the
  // batch.
  if (!Configured(s)) return timedDumpToS3(s, std::vector<series::HostMetrics>{}, label);
  return timedDumpToS3(s, metrics(), label);
}

}  // namespace rz::s3dump
