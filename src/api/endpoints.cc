#include "api/endpoints.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/panic.h"
#include "core/redact.h"
#include "series/codec.h"

namespace rz::api {
namespace {

std::string AgentPath(uint64_t host, absl::string_view agent, absl::string_view rest) {
  return absl::StrCat("/hosts/", host, "/agents/", agent, rest);
}

}  // namespace

void WriteJson(json::Writer& w, const Event& e) {
  w.BeginObject();
  w.Key("start");
  w.Uint(e.start);
  w.Key("uuid");
  w.String(e.uuid);
  w.Key("host");
  w.Uint(e.host);
  w.Key("type");
  w.String(e.type);
  if (!e.category.empty()) {
    w.Key("category");
    w.String(e.category);
  }
  w.Key("group");
  w.String(e.group);
  w.Key("metric");
  w.String(e.metric);
  w.Key("duration");
  w.Double(e.duration);
  w.Key("level");
  w.String(e.level);
  w.Key("score");
  w.Double(e.score);
  w.Key("digest");
  w.String(absl::StrCat(e.digest));
  w.Key("message");
  w.String(e.message);
  w.Key("meta");
  w.String(e.meta);
  if (!e.action.empty()) {
    w.Key("action");
    w.String(e.action);
  }
  if (e.alert != 0) {
    w.Key("alert");
    w.Uint(e.alert);
  }
  if (e.internal) {
    w.Key("internal");
    w.Bool(true);
  }
  if (e.resolved) {
    w.Key("resolved");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const AgentStatus& s) {
  w.BeginObject();
  w.Key("pid");
  w.Int(s.pid);
  w.Key("version");
  w.String(s.version);
  w.Key("started");
  w.Uint(s.started);
  w.Key("sha");
  w.String(s.sha);
  w.Key("ts");
  w.Uint(s.ts);
  w.Key("tasks");
  if (s.write_tasks) {
    s.write_tasks(w);
  } else {
    w.BeginArray();
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const ConfigData& d) {
  w.BeginObject();
  w.Key("Elems");
  w.WriteSortedObject(d.elems, [](json::Writer& w, const ConfigElem& e) {
    w.BeginObject();
    w.Key("value");
    if (e.value) {
      w.String(*e.value);
    } else {
      w.Null();
    }
    if (!e.source.empty()) {
      w.Key("source");
      w.String(e.source);
    }
    if (e.sensitive) {
      w.Key("sensitive");
      w.Bool(true);
    }
    w.EndObject();
  });
  w.EndObject();
}

ConfigData MaskConfig(const std::map<std::string, ConfigElem>& elems) {
  ConfigData d;
  for (const auto& [name, e] : elems) {
    ConfigElem copy = e;
    if (copy.value && !copy.value->empty() &&
        (absl::StartsWith(name, "secret-") || copy.sensitive)) {
      copy.value = "secret";
    } else if (copy.value) {
      // A proxy or API URL may carry a password: it is not reported either.
      copy.value = RedactUrlPassword(*copy.value);
    }
    d.elems.emplace(name, std::move(copy));
  }
  return d;
}

ApiResult CheckInStatus(Client& c, uint64_t host, absl::string_view agent,
                        const AgentStatus& status) {
  return c.MakeRequest("POST", AgentPath(host, agent, "/checkin"), {},
                       JsonBody{[&status](json::Writer& w) { WriteJson(w, status); }},
                       std::monostate{});
}

ApiResult GetConfig(Client& c, uint64_t host, absl::string_view agent,
                    std::map<std::string, std::string>* config) {
  return c.MakeRequest("GET", AgentPath(host, agent, "/config"), {}, JsonBody{[](json::Writer& w) {
                         w.BeginObject();
                         w.EndObject();
                       }},
                       DecodeInto(config));
}

ApiResult ReportConfig(Client& c, uint64_t host, absl::string_view agent,
                       const std::map<std::string, ConfigElem>& elems) {
  ConfigData data = MaskConfig(elems);
  std::map<std::string, std::string> answer;
  return c.MakeRequest("PUT", AgentPath(host, agent, "/config/current?version=1"), {},
                       JsonBody{[&data](json::Writer& w) { WriteJson(w, data); }},
                       DecodeInto(&answer));
}

ApiResult SendProfile(Client& c, uint64_t host, absl::string_view agent, absl::string_view kind,
                      absl::string_view profile) {
  std::string b64(4 * ((profile.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(profile.data()),
                          static_cast<int>(profile.size()));
  b64.resize(static_cast<size_t>(n));
  return c.MakeRequest("POST", AgentPath(host, agent, absl::StrCat("/profiles/", kind)), {},
                       JsonBody{[&b64](json::Writer& w) { w.String(b64); }}, std::monostate{});
}

ApiResult CreateEvent(Client& c, Event* event) {
  if (event->group.empty()) event->group = "system";
  return c.MakeRequest("POST", "/events", {},
                       JsonBody{[event](json::Writer& w) { WriteJson(w, *event); }},
                       std::monostate{});
}

ApiResult AddSeriesCompressed(Client& c, const std::vector<series::HostMetrics>& payload) {
  std::string text;
  if (absl::Status s = series::AppendSeriesJson(&text, payload); !s.ok()) {
    return ApiResult{std::nullopt, s};
  }
  return c.MakeRequest("POST", "/metrics/series", {},
                       Stream::OwningBytes(std::move(text), "application/json", "", true),
                       std::monostate{});
}

ApiResult AddSeriesCompressed(Client& c, absl::string_view packed) {
  return c.MakeRequest("POST", "/metrics/series", {},
                       Stream::OverBytes(packed, "application/json", "gzip", false),
                       std::monostate{});
}

absl::StatusOr<std::string> GetSeriesCompressed(const Client& c,
                                                const std::vector<series::HostMetrics>& payload) {
  return series::CompressSeries(payload, c.compression_level());
}

absl::StatusOr<std::vector<series::HostMetrics>> UncompressSeries(absl::string_view packed) {
  return series::UncompressSeries(std::string_view(packed.data(), packed.size()));
}

}  // namespace rz::api

namespace rz::api {

std::string Rand(int length) {
  std::string bytes(static_cast<size_t>(length), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), length) != 1) {
    Panic("uuid: the secure random source failed");
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) absl::StrAppend(&out, absl::Hex(b, absl::kZeroPad2));
  return out;
}

}  // namespace rz::api
