// The API client: the only path by which the agent talks to the remote metrics API.
//
// Every request carries the client's headers (with the bearer token), a JSON body
// compressed with gzip, and goes to ApiUri() + "/v2" + path through the process-wide
// transport. Statuses of 300 and above become errors while the response is still handed
// back; the JSON answer is decoded into a record given by the caller; requests and bytes
// sent are counted per endpoint group (GetStats).
#ifndef RZ_API_CLIENT_H_
#define RZ_API_CLIENT_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "api/default_uri.h"
#include "core/json/json.h"
#include "core/logger.h"
#include "net/transport.h"
#include "nlohmann/json.hpp"

namespace rz::api {

// The library version carried in the User-Agent header.
inline constexpr absl::string_view kClientVersion = "v0.2.4";
inline constexpr absl::string_view kUserAgent = "halvora-api-client/v0.2.4";
// The API version segment of every URL.
inline constexpr absl::string_view kApiVersion = "v2";

// The API base URI (default kDefaultApiUri). Set once at start-up, before NewClient.
void SetApiUri(std::string uri);
std::string ApiUri();

// A request body read from a source. The source is read once; Close runs the closer (if
// any) once.
struct Stream {
  net::BodyReader read;
  // Starts the bytes over (for a retry on a fresh connection); none when the source
  // cannot: such a body is then not retried.
  std::function<bool()> rewind;
  std::function<absl::Status()> closer;
  std::string content_type;
  std::string content_encoding;
  bool gzip_it = false;

  // A stream over bytes the caller keeps alive until the request returns (no copy).
  static Stream OverBytes(absl::string_view bytes, std::string content_type,
                          std::string content_encoding, bool gzip_it);
  // A stream that owns its bytes.
  static Stream OwningBytes(std::string bytes, std::string content_type,
                            std::string content_encoding, bool gzip_it);
  absl::Status Close();
};

// A sink for a raw response body.
struct StreamWriter {
  std::function<absl::Status(absl::string_view)> write;
  std::string content_type;      // sent as Accept when not empty
  std::string content_encoding;  // sent as Accept-Encoding when not empty
};

// A value written as JSON by the project's writer.
struct JsonBody {
  std::function<void(json::Writer&)> write;
};

// A record into which the JSON answer is decoded.
struct JsonOut {
  std::function<absl::Status(const nlohmann::json&)> decode;
};
// Decodes the answer as an object of texts into *m.
JsonOut DecodeInto(std::map<std::string, std::string>* m);

using Body = std::variant<std::monostate, Stream, JsonBody>;
using Out = std::variant<std::monostate, StreamWriter*, JsonOut>;

// The response as callers see it: the body has been consumed already.
struct ApiResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::vector<net::HttpHeader> headers;
  int64_t content_length = -1;
};

struct ApiResult {
  std::optional<ApiResponse> response;
  absl::Status status;
  bool ok() const { return status.ok(); }
};

struct ClientStats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_group;
};

class Client {
 public:
  // Most callers use NewClient; `http` is the HTTP client to send through.
  Client(std::string token, std::shared_ptr<net::HttpClient> http);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The one request operation. `path` begins with "/" and may carry its own query text.
  ApiResult MakeRequest(absl::string_view method, absl::string_view path,
                        const std::map<std::string, std::string>& query, Body body, Out out);

  // Deflate levels: 0..9, -1 (default), -2 (Huffman only).
  void SetCompressionLevel(int level) { compression_level_ = level; }
  int compression_level() const { return compression_level_; }
  void SetReadOnly(bool on) { read_only_ = on; }
  // Receives a WARN line about each unexpected response body (none by default). Written
  // at start-up only, before requests are made; borrowed, it must outlive the client.
  void SetLogger(rz::Logger* log) { log_ = log; }

  // Compresses the whole stream at the client's level into memory. A refused level fails
  // before anything is read ("gzip: invalid compression level: 10").
  absl::StatusOr<std::string> GzipStream(Stream& s) const;

  // (request count, total bytes sent, bytes per endpoint group).
  ClientStats GetStats() const;

  net::HttpClient* http() const { return http_.get(); }

  // Headers sent with every request (written at start-up only).
  std::vector<net::HttpHeader> headers;

 private:
  // A request body ready for the transport, and what it counts in the statistics.
  struct PreparedBody {
    net::BodyReader reader;  // none: no body
    std::function<bool()> rewind;
    int64_t content_length = 0;  // -1: sent chunked
    std::string content_type = "application/json";
    std::string content_encoding;
    uint64_t byte_count = 0;
  };

  // The steps of MakeRequest once the body is a stream: the body made ready (compressed
  // when asked), the HTTP request, the exchange, the status, the answer, the statistics.
  ApiResult Send(absl::string_view method, absl::string_view path,
                 const std::map<std::string, std::string>& query, Body& body, Out& out);
  absl::StatusOr<PreparedBody> PrepareBody(Body& body) const;
  absl::StatusOr<net::HttpRequest> BuildRequest(absl::string_view method, absl::string_view path,
                                                const std::map<std::string, std::string>& query,
                                                PreparedBody body,
                                                const StreamWriter* writer) const;
  static absl::Status DecodeAnswer(const net::HttpResponse& resp, Out& out);
  void Count(absl::string_view path, uint64_t bytes);

  std::shared_ptr<net::HttpClient> http_;
  std::string token_;
  int compression_level_ = -1;
  bool read_only_ = false;
  rz::Logger* log_ = nullptr;

  mutable std::mutex stats_mu_;
  std::map<std::string, uint64_t> bytes_sent_;
  uint64_t request_count_ = 0;
};

// Makes a client on the process-wide default transport and adds it to the registry.
std::shared_ptr<Client> NewClient(std::string token);
// Same, on the given HTTP client (tests, tools).
std::shared_ptr<Client> NewClient(std::string token, std::shared_ptr<net::HttpClient> http);

// Sums over every client made by NewClient.
ClientStats GetStats();

// Reads one JSON value from the start of `text` and ignores whatever follows it. Error:
// "invalid JSON answer of N bytes".
absl::StatusOr<nlohmann::json> DecodeFirstJsonValue(absl::string_view text);

// The endpoint group of a request path: "/metrics/series" -> "metrics"; "_" when the path
// has no first segment.
std::string EndpointGroup(absl::string_view path);

// "" for no parameters, else "?" + the form encoding sorted by name.
std::string BuildQueryString(const std::map<std::string, std::string>& query);

// A stream over the compact JSON text of `body`, marked for compression.
absl::StatusOr<Stream> StreamJson(const JsonBody& body);

// Compresses `data` with gzip at `level` (-2..9): gzip::Compress.
absl::StatusOr<std::string> GzipBytes(absl::string_view data, int level);
// Decompresses a whole gzip text (several members allowed): gzip::Decompress. A damaged
// stream, or one inflating past `max_bytes`, returns the error; the bytes read so far are
// left in *partial when given.
absl::StatusOr<std::string> UnGzipPayload(absl::string_view data, std::string* partial = nullptr,
                                          size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace rz::api

#endif  // RZ_API_CLIENT_H_
