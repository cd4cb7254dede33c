// Feeds arbitrary answers of the metrics API to the client's calls: the fetched
// configuration (decoded into a map of texts, then applied to a configuration as the "api"
// source), the configuration report's answer, and the check-in and event answers (not
// decoded, but logged as unexpected payloads). The transport is a stand-in that hands back
// the answer without a network.
//
// Input layout: byte 0 picks the call, byte 1 the status, byte 2 how the answer declares its
// length and whether reading it failed; the rest is the body.
//
// Whatever the answer, a status above 299 is an error, the response comes back with its
// status, and at most one warning is logged, on one line without control characters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "api/client.h"
#include "api/endpoints.h"
#include "aws/ssm/client.h"
#include "config/config.h"
#include "core/logger.h"
#include "net/transport.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "api_answer_fuzz: %s\n", what);
    abort();
  }
}

constexpr int kStatuses[] = {200, 200, 200, 201, 204, 206, 301, 302,
                             307, 400, 403, 404, 413, 429, 500, 503};

// Hands back one prepared answer and reads the request body as a transport would.
class AnswerTransport final : public rz::net::RoundTripper {
 public:
  explicit AnswerTransport(rz::net::HttpResponse answer) : answer_(std::move(answer)) {}
  absl::StatusOr<rz::net::HttpResponse> RoundTrip(rz::net::HttpRequest& req) override {
    if (req.body) {
      char buf[4096];
      for (;;) {
        absl::StatusOr<size_t> n = req.body(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
      }
    }
    return answer_;
  }
  void CancelRequest(rz::net::HttpRequest&) override {}
  void CloseIdleConnections() override {}

 private:
  rz::net::HttpResponse answer_;
};

class Lines final : public rz::Logger {
 public:
  void Output(std::string message) override { lines.push_back(std::move(message)); }
  std::vector<std::string> lines;
};

// A configuration with a few options of each kind, to which a fetched map is applied.
void Apply(const std::map<std::string, std::string>& fetched) {
  std::string text = "x";
  int64_t number = 0;
  uint64_t id = 0;
  double rate = 1;
  absl::Duration backoff = absl::Seconds(5);
  bool flag = false;
  rz::config::Bundle bundle({{"a", {"number=1", "flag"}}, {"b", {"log-level=6"}}});
  rz::config::Config cfg;
  cfg.Name = "fuzz";
  cfg.EnvPrefix = "HV";
  cfg.Init();
  cfg.String(&text, "log-level", "text");
  cfg.Int(&number, "number", "number");
  cfg.Uint(&id, "host-id", "id");
  cfg.Float(&rate, "rate", "rate");
  cfg.Duration(&backoff, "snapshot-backoff", "duration");
  cfg.Bool(&flag, "flag", "flag");
  cfg.BundleVar(&bundle, "bundle", "bundle");
  cfg.SetEnvironment({});
  cfg.SetParameterStoreFactory([] { return std::unique_ptr<rz::aws::ssm::Client>(); });
  if (!cfg.Parse({{}}).ok()) return;
  cfg.SetMultipleWithSource("api", fetched);
  for (const auto& [name, source] : cfg.sources()) {
    Check(source == "api" || source == "args", "an option took a source it was not given");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t call = data[0] % 4;
  const int code = kStatuses[data[1] % 16];
  const uint8_t how = data[2];
  rz::net::HttpResponse answer;
  answer.status_code = code;
  answer.status = absl::StrCat(code, " Fuzz");
  answer.body.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
  switch (how & 3) {
    case 0:  // no declared length
      break;
    case 1:
      answer.content_length = static_cast<int64_t>(answer.body.size());
      break;
    case 2:  // the body ended before the declared length
      answer.content_length = static_cast<int64_t>(answer.body.size()) + 1;
      answer.body_error = absl::OutOfRangeError("unexpected EOF");
      break;
    case 3:
      answer.content_length = 0;
      break;
  }
  if (how & 4) answer.body_error = absl::ResourceExhaustedError("http: response body larger");
  if (how & 8) answer.headers.push_back({"Location", "https://elsewhere.invalid/"});
  if (answer.content_length >= 0) {
    answer.headers.push_back({"Content-Length", absl::StrCat(answer.content_length)});
  }

  auto http = std::make_shared<rz::net::HttpClient>(std::make_shared<AnswerTransport>(answer),
                                                    absl::Seconds(60), true);
  rz::api::Client client("fuzz-token", http);
  Lines log;
  client.SetLogger(&log);

  rz::api::ApiResult r;
  std::map<std::string, std::string> fetched;
  switch (call) {
    case 0:
      r = rz::api::GetConfig(client, 42, "ro-zavizuvoda", &fetched);
      if (r.ok()) Apply(fetched);
      break;
    case 1:
      r = rz::api::ReportConfig(client, 42, "ro-zavizuvoda",
                                {{"api-token", {"t0ken", "cmdline", true}}, {"a", {}}});
      break;
    case 2: {
      rz::api::AgentStatus status;
      status.pid = 77;
      status.version = "1.9.178";
      r = rz::api::CheckInStatus(client, 42, "ro-zavizuvoda", status);
      break;
    }
    case 3: {
      rz::api::Event e;
      e.type = "Agent Startup";
      r = rz::api::CreateEvent(client, &e);
      break;
    }
  }

  Check(r.response.has_value(), "an answer came back without its response");
  Check(r.response->status_code == code, "the response lost its status");
  if (code > 299) Check(!r.ok(), "a status above 299 passed");
  if (r.ok() && call == 0 && answer.content_length != 0) {
    Check(answer.body_error.ok(), "a body cut short was decoded");
  }
  Check(log.lines.size() <= 1, "more than one warning for one answer");
  for (const std::string& line : log.lines) {
    Check(absl::StrContains(line, absl::StrCat("unexpected payload[", answer.body.size(), "] ")),
          "the warning does not give the body's length");
    for (unsigned char c : line) Check(c >= 32 && c != 127, "a control character was logged");
  }
  if (!log.lines.empty()) Check(r.ok() && !answer.body.empty(), "a warning for a failed call");
  return 0;
}
