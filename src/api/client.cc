/*
 * Turns a method, path, query and body into one HTTP exchange, and its answer into a status plus
 * decoded data. MakeRequest reduces a JSON body to a Stream and passes it to Send, which prepares
 * the bytes, builds the request, runs it, decodes the answer and counts it. Problems found before
 * the exchange return without a response and are not counted. The base URI and the list of
 * registered clients are process-wide, each under its own mutex, while each client guards its
 * counters with a mutex of its own.
 */
#include "api/client.h"

#include <cstring>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/gzip/gzip.h"
#include "core/text.h"
#include "net/net_setup.h"
#include "net/url.h"

namespace rz::api {
namespace {

// Guards the string behind UriSlot, which returns a bare reference: hold this lock for as long as
// the reference is in use.
std::mutex uri_mu;
std::string& UriSlot() {
  // Allocated once and never deleted, so the string still exists while other static objects are
  // destroyed at exit.
  static auto* s = new std::string(kDefaultApiUri);
  return *s;
}

// Guards the registry. Entries are added by NewClient and never removed, so a registered client
// lives until the process ends and its counts stay in the package sums.
std::mutex registry_mu;
std::vector<std::shared_ptr<Client>>& Registry() {
  static auto* r = new std::vector<std::shared_ptr<Client>>();
  return *r;
}

// Canonical MIME form of a header name: "content-type" -> "Content-Type".
std::string CanonicalHeader(absl::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // A letter is raised at the start and after each '-', and lowered elsewhere: "x-api-KEY"
    // becomes "X-Api-Key".
    c = upper ? absl::ascii_toupper(static_cast<unsigned char>(c))
              : absl::ascii_tolower(static_cast<unsigned char>(c));
    upper = c == '-';
  }
  return out;
}

// Replaces the value of a header already in the list, keeping its place, or appends a new one. The
// plain comparison is enough only because names enter the list through this function, already in
// canonical form.
void SetHeader(std::vector<net::HttpHeader>* h, absl::string_view name, std::string value) {
  std::string canon = CanonicalHeader(name);
  for (auto& e : *h) {
    if (e.name == canon) {
      e.value = std::move(value);
      return;
    }
  }
  h->push_back(net::HttpHeader{std::move(canon), std::move(value)});
}

}  // namespace

void SetApiUri(std::string uri) {
  std::lock_guard<std::mutex> l(uri_mu);
  UriSlot() = std::move(uri);
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later SetApiUri.
// BuildRequest calls this for each request, so a new URI applies from the next request on.
std::string ApiUri() {
  std::lock_guard<std::mutex> l(uri_mu);
  return UriSlot();
}

Stream Stream::OverBytes(absl::string_view bytes, std::string content_type,
                         std::string content_encoding, bool gzip_it) {
  Stream s;
  // The position is shared by read and rewind, and by copies of the stream too: reading through
  // one copy moves the others along.
  auto pos = std::make_shared<size_t>(0);
  s.read = [bytes, pos](char* buf, size_t len) -> absl::StatusOr<size_t> {
    // The position never passes the end, so the subtraction cannot wrap. Nine bytes read through a
    // buffer of four come as 4, 4, 1 and then 0, which marks the end.
    size_t n = std::min(len, bytes.size() - *pos);
    std::memcpy(buf, bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
  s.rewind = [pos] {
    *pos = 0;
    return true;
  };
  s.content_type = std::move(content_type);
  s.content_encoding = std::move(content_encoding);
  s.gzip_it = gzip_it;
  return s;
}

Stream Stream::OwningBytes(std::string bytes, std::string content_type,
                           std::string content_encoding, bool gzip_it) {
  // The bytes sit behind a shared pointer because OverBytes keeps only a view: a short string
  // stores its text inside itself, and moving it would leave that view dangling.
  auto owned = std::make_shared<std::string>(std::move(bytes));
  Stream s = OverBytes(*owned, std::move(content_type), std::move(content_encoding), gzip_it);
  // The new reader carries the owner along, so the bytes live as long as any copy of it. The
  // rewind function touches only the position and needs no share in them.
  s.read = [owned, inner = std::move(s.read)](char* buf, size_t len) { return inner(buf, len); };
  return s;
}

absl::Status Stream::Close() {
  if (!closer) return absl::OkStatus();
  // The closer is taken out and cleared before it runs, so a second Close returns OK without
  // running it again. The explicit nullptr matters, as a moved-from std::function is not
  // guaranteed to be empty.
  auto c = std::move(closer);
  closer = nullptr;
  return c();
}

// The map is held by pointer and must outlive the decoding. Entries are added to what it already
// holds, replacing equal keys, and a value that is not a string stops the loop: {"a":"b","c":1}
// fails but leaves "a" in the map.
JsonOut DecodeInto(std::map<std::string, std::string>* m) {
  return JsonOut{[m](const nlohmann::json& j) -> absl::Status {
    if (!j.is_object()) {
      return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", j.type_name(),
                                                     " into Go value of type map[string]string"));
    }
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", v.type_name(),
                                                       " into Go value of type string"));
      }
      (*m)[k] = v.get<std::string>();
    }
    return absl::OkStatus();
  }};
}

absl::StatusOr<nlohmann::json> DecodeFirstJsonValue(absl::string_view text) {
  // The stream form of the reader stops after one value (the parse is not strict about
  // what follows), where parse() insists on the end of the input.
  std::istringstream in{std::string(text)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    // The error gives only the size of the answer, so none of its content gets into messages or
    // logs.
    return absl::InvalidArgumentError(
        absl::StrCat("invalid JSON answer of ", text.size(), " bytes"));
  }
  return value;
}

std::string EndpointGroup(absl::string_view path) {
  if (path.size() <= 1 || path[0] != '/') return "_";
  absl::string_view rest = path.substr(1);
  // Without a second slash find returns npos and substr takes the whole rest: "/events" gives
  // "events". For "//x" the segment is empty and the group is "_".
  absl::string_view seg = rest.substr(0, rest.find('/'));
  return seg.empty() ? "_" : std::string(seg);
}

std::string BuildQueryString(const std::map<std::string, std::string>& query) {
  if (query.empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : query) {
    if (!first) out.push_back('&');
    first = false;
    absl::StrAppend(&out, net::QueryEscape(k), "=", net::QueryEscape(v));
  }
  return out;
}

absl::StatusOr<Stream> StreamJson(const JsonBody& body) {
  std::string text;
  json::Writer w(&text);
  body.write(w);
  // The write callback returns nothing, so an unsupported value shows up only in the writer's
  // status. Checking it here keeps a broken text from being sent.
  if (!w.status().ok()) return w.status();
  // The encoding stays empty because PrepareBody fills in "gzip" once it has compressed the bytes.
  return Stream::OwningBytes(std::move(text), "application/json", "", true);
}

absl::StatusOr<std::string> GzipBytes(absl::string_view data, int level) {
  return gzip::Compress(std::string_view(data.data(), data.size()), level);
}

absl::StatusOr<std::string> Client::GzipStream(Stream& s) const {
  // Checked before the loop so that a refused level leaves the source unread.
  if (absl::Status st = gzip::CheckLevel(compression_level_); !st.ok()) return st;
  std::string text;
  // The source is read in pieces of 64 KiB until a read returns 0. The whole plain text is
  // gathered before compression, so memory use grows with the body.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = s.read(buf.data(), buf.size());
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  return gzip::Compress(text, compression_level_);
}

absl::StatusOr<std::string> UnGzipPayload(absl::string_view data, std::string* partial,
                                          size_t max_bytes) {
  return gzip::Decompress(std::string_view(data.data(), data.size()), max_bytes, partial);
}

Client::Client(std::string token, std::shared_ptr<net::HttpClient> http)
    : http_(std::move(http)), token_(std::move(token)) {
  // The token is copied into the Authorization text here, and BuildRequest reads that list, not
  // token_.
  headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", absl::StrCat("Bearer ", token_)},
      {"User-Agent", std::string(kUserAgent)},
  };
}

// Registration is what makes a client count in the package-wide GetStats; one constructed directly
// keeps its counts to itself.
std::shared_ptr<Client> NewClient(std::string token, std::shared_ptr<net::HttpClient> http) {
  auto c = std::make_shared<Client>(std::move(token), std::move(http));
  std::lock_guard<std::mutex> l(registry_mu);
  Registry().push_back(c);
  return c;
}

std::shared_ptr<Client> NewClient(std::string token) {
  return NewClient(std::move(token), std::make_shared<net::HttpClient>(net::DefaultTransport(),
                                                                       absl::Seconds(60), true));
}

void Client::Count(absl::string_view path, uint64_t bytes) {
  std::lock_guard<std::mutex> l(stats_mu_);
  ++request_count_;
  // A request without counted bytes still raises the request count but creates no group, so
  // bytes_by_group holds only groups that sent something.
  if (bytes != 0) bytes_sent_[EndpointGroup(path)] += bytes;
}

ClientStats Client::GetStats() const {
  std::lock_guard<std::mutex> l(stats_mu_);
  ClientStats s;
  s.requests = request_count_;
  s.bytes_by_group = bytes_sent_;
  // The total is summed from the groups under the same lock, so the two always agree within one
  // snapshot.
  for (const auto& [g, b] : bytes_sent_) s.bytes += b;
  return s;
}

ClientStats GetStats() {
  // Takes registry_mu first and then each client's stats_mu_. Count takes only the latter, so the
  // order cannot reverse; keep it so when adding code that needs both. Clients are read one after
  // another, so the sum is no single instant across them.
  std::lock_guard<std::mutex> l(registry_mu);
  ClientStats sum;
  for (const auto& c : Registry()) {
    ClientStats s = c->GetStats();
    sum.requests += s.requests;
    sum.bytes += s.bytes;
    for (const auto& [g, b] : s.bytes_by_group) sum.bytes_by_group[g] += b;
  }
  return sum;
}

namespace {

// "... unexpected payload[N] "..."": the first 50 bytes, unprintable ones as ".".
std::string PayloadHead(const std::string& body) {
  // The cut at 50 bytes keeps the log line short. Replacement is per byte, so a character of
  // several UTF-8 bytes turns into several dots.
  std::string head = body.substr(0, 50);
  for (char& c : head) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) c = '.';
  }
  return head;
}

}  // namespace

ApiResult Client::MakeRequest(absl::string_view method, absl::string_view path,
                              const std::map<std::string, std::string>& query, Body body, Out out) {
  // Read-only mode sends nothing but GET and HEAD, and counts nothing.
  if (read_only_ && method != "GET" && method != "HEAD") {
    // The answer is made up locally: 200 with no headers and an unknown length. `out` is left
    // untouched, so a caller cannot expect data from it in this mode.
    return ApiResult{ApiResponse{200, "200 OK", {}, -1}, absl::OkStatus()};
  }
  // A record goes as its JSON text, compressed like every body.
  if (auto* json_body = std::get_if<JsonBody>(&body)) {
    absl::StatusOr<Stream> s = StreamJson(*json_body);
    if (!s.ok()) return ApiResult{std::nullopt, s.status()};
    // The assignment destroys the JsonBody that json_body points to; do not use that pointer after
    // this line.
    body = std::move(*s);
  }
  // The body goes by reference, so the Stream is still here to be closed afterwards. The status of
  // that Close is dropped and does not change the result.
  ApiResult r = Send(method, path, query, body, out);
  // The stream is closed on every way out.
  if (auto* s = std::get_if<Stream>(&body)) (void)s->Close();
  return r;
}

absl::StatusOr<Client::PreparedBody> Client::PrepareBody(Body& body) const {
  PreparedBody p;
  auto* stream = std::get_if<Stream>(&body);
  // The defaults then apply: no reader, length 0, and "application/json" as the content type,
  // which BuildRequest sends even without a body.
  if (stream == nullptr) return p;  // no body
  p.content_type = stream->content_type;
  p.content_encoding = stream->content_encoding;
  if (stream->gzip_it) {
    absl::StatusOr<std::string> z = GzipStream(*stream);
    if (!z.ok()) return z.status();
    // Replaces an encoding named by the stream, since the bytes now sent are those of gzip.
    p.content_encoding = "gzip";
    p.byte_count = z->size();
    p.content_length = static_cast<int64_t>(z->size());
    // The compressed text gets its own owner, so the reader stays valid after `compressed` is
    // gone. It can also be rewound, even if the source could not.
    Stream compressed = Stream::OwningBytes(std::move(*z), "", "", false);
    p.reader = std::move(compressed.read);
    p.rewind = std::move(compressed.rewind);
  } else {
    // Streamed as it comes, without a declared length; counts 0 bytes.
    p.reader = stream->read;
    p.rewind = stream->rewind;
    p.content_length = -1;
  }
  return p;
}

absl::StatusOr<net::HttpRequest> Client::BuildRequest(
    absl::string_view method, absl::string_view path,
    const std::map<std::string, std::string>& query, PreparedBody body,
    const StreamWriter* writer) const {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = absl::StrFormat("%s/%s%s%s", ApiUri(), kApiVersion, path, BuildQueryString(query));
  // The parsed URL is thrown away; the call only makes a malformed one fail before any traffic.
  if (auto u = net::ParseUrl(req.url); !u.ok()) return u.status();
  req.body = std::move(body.reader);
  req.rewind = std::move(body.rewind);
  // Tests req.body, since body.reader has just been moved from.
  req.content_length = req.body ? body.content_length : 0;
  // Each header once under its canonical name, later ones replacing earlier ones.
  for (const auto& h : headers) SetHeader(&req.headers, h.name, h.value);
  // The order decides who wins: this replaces a Content-Type among the client's headers, and the
  // writer's Accept further down replaces the default "application/json".
  SetHeader(&req.headers, "Content-Type", body.content_type);
  if (!body.content_encoding.empty()) {
    SetHeader(&req.headers, "Content-Encoding", body.content_encoding);
  }
  if (writer != nullptr) {
    if (!writer->content_type.empty()) SetHeader(&req.headers, "Accept", writer->content_type);
    if (!writer->content_encoding.empty()) {
      SetHeader(&req.headers, "Accept-Encoding", writer->content_encoding);
    }
  }
  return req;
}

absl::Status Client::DecodeAnswer(const net::HttpResponse& resp, Out& out) {
  // The writer receives whatever bytes arrived, even from a broken body. Its own error comes
  // first; otherwise the body's error is returned, so a cut answer does not pass as complete.
  if (auto* w = std::get_if<StreamWriter*>(&out)) {
    absl::Status s;
    if (!resp.body.empty()) s = (*w)->write(resp.body);
    return s.ok() ? resp.body_error : s;
  }
  auto* j = std::get_if<JsonOut>(&out);
  if (j == nullptr) return absl::OkStatus();
  // Unlike the writer's case, a JSON answer that broke off is not parsed at all.
  if (!resp.body_error.ok()) return resp.body_error;
  if (absl::StripAsciiWhitespace(resp.body).empty()) {
    // An empty body is an answer of nothing unless a length was promised.
    return resp.content_length > 0 ? absl::OutOfRangeError("EOF") : absl::OkStatus();
  }
  absl::StatusOr<nlohmann::json> parsed = DecodeFirstJsonValue(resp.body);
  return parsed.ok() ? j->decode(*parsed) : parsed.status();
}

ApiResult Client::Send(absl::string_view method, absl::string_view path,
                       const std::map<std::string, std::string>& query, Body& body, Out& out) {
  absl::StatusOr<PreparedBody> prepared = PrepareBody(body);
  if (!prepared.ok()) return ApiResult{std::nullopt, prepared.status()};
  // Saved now because the prepared body is moved into BuildRequest below.
  uint64_t byte_count = prepared->byte_count;
  StreamWriter* writer = nullptr;
  if (auto* w = std::get_if<StreamWriter*>(&out)) writer = *w;
  absl::StatusOr<net::HttpRequest> req =
      BuildRequest(method, path, query, std::move(*prepared), writer);
  if (!req.ok()) return ApiResult{std::nullopt, req.status()};

  // The HTTP client bounds the exchange (60 s), the body's reading included.
  net::HttpResult hr = http_->Do(*req);
  ApiResult result{std::nullopt, hr.status};
  if (!hr.response) {
    // A missing response is an error even if the exchange reported none. The request is counted
    // all the same, because it was attempted.
    if (result.status.ok()) result.status = absl::UnknownError("HTTP nil response");
    Count(path, byte_count);
    return result;
  }
  const net::HttpResponse& resp = *hr.response;
  result.response = ApiResponse{resp.status_code, resp.status, resp.headers, resp.content_length};
  if (byte_count == 0 && req->content_length > 0) byte_count = req->content_length;
  // Redirect statuses count as errors too. An error from the exchange itself is kept and not
  // overwritten.
  if (result.status.ok() && resp.status_code > 299) {
    result.status = absl::FailedPreconditionError(
        absl::StrFormat("HTTP Status Code: %s [sending %d bytes]", resp.status, byte_count));
  }
  // The answer is decoded only when asked for, present and not a HEAD's.
  bool consumed =
      !std::holds_alternative<std::monostate>(out) && resp.content_length != 0 && method != "HEAD";
  if (consumed) {
    // Runs for error statuses as well, so the body of a refusal can reach `out`. The earlier error
    // still wins over the decoding result.
    absl::Status decode = DecodeAnswer(resp, out);
    if (result.status.ok()) result.status = decode;
  }
  Count(path, byte_count);
  // An answer nobody asked for is reported, unless it was cut short or too long.
  if (result.status.ok() && !consumed && log_ != nullptr && !resp.body.empty() &&
      resp.body_error.ok()) {
    log_->Warnf("%s %s unexpected payload[%d] %s", method, path, resp.body.size(),
                Quote(PayloadHead(resp.body)));
  }
  return result;
}

}  // namespace rz::api
