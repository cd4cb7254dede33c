#include "series/series.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "absl/strings/str_cat.h"
#include "core/json/json.h"
#include "nlohmann/json.hpp"

namespace rz::series {

std::atomic<int64_t> maxMetricsPerPayload{kInitialMetricsPerPayload};

namespace {

// Copies a string literal's bytes (without its terminator) to p.
template <size_t N>
char* Put(char* p, const char (&lit)[N]) {
  std::memcpy(p, lit, N - 1);
  return p + N - 1;
}

// ,{"X":4294967295,"Y":<number>}
constexpr size_t kMaxPoint = 1 + 5 + 10 + 5 + json::kMaxDoubleLength + 1;

// X is the second within the series' minute in nearly every point: one or two digits.
char* WriteX(char* p, uint32_t x) {
  if (x < 10) {
    *p = static_cast<char>('0' + x);
    return p + 1;
  }
  if (x < 100) {
    p[0] = static_cast<char>('0' + x / 10);
    p[1] = static_cast<char>('0' + x % 10);
    return p + 2;
  }
  return std::to_chars(p, p + 10, x).ptr;
}

// A positive whole number below 2^53 has exactly one decimal form that reads back to it,
// its integer digits, which is what the JSON number form writes; everything else goes
// through the general writer.
char* WriteY(char* p, double y) {
  if (y >= 1 && y < 0x1p53) {
    const auto n = static_cast<uint64_t>(y);
    if (static_cast<double>(n) == y) return std::to_chars(p, p + 20, n).ptr;
  }
  return json::WriteDouble(p, y);
}

// Bounds of the pieces WriteJson writes, as JsonBound counts them.
constexpr size_t kHostOpenBound = 1 + 8 + 20 + 12;  // ,{"host":N,"metrics":[
size_t SeriesBound(const MetricSeries& s) {
  return 1 + 8 + json::MaxStringLength(s.name.size()) + 11 + 10 + 11 + 2 +
         s.points.size() * kMaxPoint;
}

// ,{"host":N,"metrics":[
char* WriteHostOpen(char* p, const HostMetrics& h, bool first) {
  if (!first) *p++ = ',';
  p = Put(p, R"({"host":)");
  p = std::to_chars(p, p + 20, h.host).ptr;
  return Put(p, R"(,"metrics":[)");
}

// ,{"name":..,"startts":..,"points":[..]}, or nullptr after setting *bad to the first value
// JSON cannot hold.
char* WriteSeries(char* p, const MetricSeries& s, bool first, double* bad) {
  if (!first) *p++ = ',';
  p = Put(p, R"({"name":)");
  p = json::WriteString(p, s.name);
  p = Put(p, R"(,"startts":)");
  p = std::to_chars(p, p + 10, s.start_ts).ptr;
  p = Put(p, R"(,"points":[)");
  for (size_t pi = 0; pi < s.points.size(); ++pi) {
    const MetricPoint& pt = s.points[pi];
    if (pi > 0) *p++ = ',';
    p = Put(p, R"({"X":)");
    p = WriteX(p, pt.x);
    p = Put(p, R"(,"Y":)");
    if (!std::isfinite(pt.y)) [[unlikely]] {
      *bad = pt.y;
      return nullptr;
    }
    p = WriteY(p, pt.y);
    *p++ = '}';
  }
  return Put(p, "]}");
}

size_t JsonBound(const std::vector<HostMetrics>& payload) {
  size_t n = 2;
  for (const HostMetrics& h : payload) {
    n += kHostOpenBound + 2;  // ,{"host":N,"metrics":[]}
    for (const MetricSeries& s : h.metrics) n += SeriesBound(s);
  }
  return n;
}

// Writes the JSON array of `payload` at p and returns its end, or nullptr after setting
// *bad to the first value JSON cannot hold. REQUIRES: room for JsonBound(payload).
char* WriteJson(char* p, const std::vector<HostMetrics>& payload, double* bad) {
  *p++ = '[';
  for (size_t hi = 0; hi < payload.size(); ++hi) {
    const HostMetrics& h = payload[hi];
    p = WriteHostOpen(p, h, hi == 0);
    for (size_t si = 0; si < h.metrics.size(); ++si) {
      p = WriteSeries(p, h.metrics[si], si == 0, bad);
      if (p == nullptr) return nullptr;
    }
    p = Put(p, "]}");
  }
  *p++ = ']';
  return p;
}

}  // namespace

size_t CountSeries(const std::vector<HostMetrics>& payload) {
  size_t n = 0;
  for (const HostMetrics& h : payload) n += h.metrics.size();
  return n;
}

absl::StatusOr<JsonText> EncodeSeriesJson(const std::vector<HostMetrics>& payload) {
  // Pages of the bound that the text does not reach are never touched.
  platform::LargeBuffer buf = platform::LargeBuffer::Allocate(JsonBound(payload));
  double bad = 0;
  const char* end = WriteJson(buf.data(), payload, &bad);
  if (end == nullptr) {
    std::string unused;
    return json::AppendDouble(&unused, bad);  // the writer's error for that value
  }
  const size_t n = end - buf.data();
  // The bound is larger than the text; the huge page that the text ends in was touched
  // whole, and its rest goes back before the text is compressed.
  buf.Shrink(n);
  return JsonText(std::move(buf), n);
}

size_t SeriesJsonBound(const std::vector<HostMetrics>& payload) { return JsonBound(payload); }

absl::Status StreamSeriesJson(const std::vector<HostMetrics>& payload, size_t piece_bytes,
                              const std::function<absl::Status(std::string_view)>& sink) {
  // The pieces are cut before a host's opening or a series whose bound no longer fits, so
  // that a payload whose whole bound fits is one piece. A series whose bound alone is larger
  // than a piece goes in a larger buffer of its own, which goes back to the piece's size
  // once it is handed over.
  const size_t size = std::max<size_t>(64, std::min(piece_bytes, JsonBound(payload)));
  platform::LargeBuffer buf = platform::LargeBuffer::Allocate(size);
  char* p = buf.data();
  const auto flush = [&]() -> absl::Status {
    if (p == buf.data()) return absl::OkStatus();
    absl::Status s = sink(std::string_view(buf.data(), p - buf.data()));
    p = buf.data();
    return s;
  };
  // Room for `n` more bytes, and for the closing "]}]" after them.
  const auto room = [&](size_t n) -> absl::Status {
    n += 3;
    const bool oversized = buf.size() > size;
    if (!oversized && static_cast<size_t>(buf.data() + size - p) >= n) return absl::OkStatus();
    if (absl::Status s = flush(); !s.ok()) return s;
    if (n > size) {
      buf = platform::LargeBuffer::Allocate(n);
    } else if (oversized) {
      buf = platform::LargeBuffer::Allocate(size);
    }
    p = buf.data();
    return absl::OkStatus();
  };
  double bad = 0;
  *p++ = '[';
  for (size_t hi = 0; hi < payload.size(); ++hi) {
    const HostMetrics& h = payload[hi];
    if (absl::Status s = room(kHostOpenBound); !s.ok()) return s;
    p = WriteHostOpen(p, h, hi == 0);
    for (size_t si = 0; si < h.metrics.size(); ++si) {
      if (absl::Status s = room(SeriesBound(h.metrics[si])); !s.ok()) return s;
      p = WriteSeries(p, h.metrics[si], si == 0, &bad);
      if (p == nullptr) {
        std::string unused;
        return json::AppendDouble(&unused, bad);  // the writer's error for that value
      }
    }
    p = Put(p, "]}");
  }
  *p++ = ']';
  return flush();
}

absl::Status AppendSeriesJson(std::string* out, const std::vector<HostMetrics>& payload) {
  absl::StatusOr<JsonText> text = EncodeSeriesJson(payload);
  if (!text.ok()) return text.status();
  out->append(text->view());
  return absl::OkStatus();
}

absl::StatusOr<std::string> MarshalSeries(const std::vector<HostMetrics>& payload) {
  std::string out;
  absl::Status s = AppendSeriesJson(&out, payload);
  if (!s.ok()) return s;
  return out;
}

namespace {

using Json = nlohmann::json;

absl::Status Bad(const std::string& what) {
  return absl::InvalidArgumentError("series json: " + what);
}

template <typename T>
absl::Status ReadUnsigned(const Json& v, const char* key, T* out) {
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    return Bad(absl::StrCat("\"", key, "\" is not an unsigned integer"));
  }
  const uint64_t u = v.get<uint64_t>();
  if (u > std::numeric_limits<T>::max()) {
    return Bad(absl::StrCat("\"", key, "\" is out of range: ", u));
  }
  *out = static_cast<T>(u);
  return absl::OkStatus();
}

absl::Status ReadPoint(const Json& j, MetricPoint* p) {
  if (!j.is_object()) return Bad("a point is not an object");
  for (const auto& [k, v] : j.items()) {
    if (k == "X") {
      absl::Status s = ReadUnsigned(v, "X", &p->x);
      if (!s.ok()) return s;
    } else if (k == "Y") {
      if (v.is_null()) continue;
      if (!v.is_number()) return Bad("\"Y\" is not a number");
      p->y = v.get<double>();
    }
  }
  return absl::OkStatus();
}

absl::Status ReadSeries(const Json& j, MetricSeries* s) {
  if (!j.is_object()) return Bad("a series is not an object");
  for (const auto& [k, v] : j.items()) {
    if (k == "name") {
      if (v.is_null()) continue;
      if (!v.is_string()) return Bad("\"name\" is not a string");
      s->name = v.get<std::string>();
    } else if (k == "startts") {
      absl::Status st = ReadUnsigned(v, "startts", &s->start_ts);
      if (!st.ok()) return st;
    } else if (k == "points") {
      if (v.is_null()) continue;
      if (!v.is_array()) return Bad("\"points\" is not an array");
      s->points.resize(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        absl::Status st = ReadPoint(v[i], &s->points[i]);
        if (!st.ok()) return st;
      }
    }
  }
  return absl::OkStatus();
}

absl::Status ReadHost(const Json& j, HostMetrics* h) {
  if (!j.is_object()) return Bad("a host entry is not an object");
  for (const auto& [k, v] : j.items()) {
    if (k == "host") {
      absl::Status st = ReadUnsigned(v, "host", &h->host);
      if (!st.ok()) return st;
    } else if (k == "metrics") {
      if (v.is_null()) continue;
      if (!v.is_array()) return Bad("\"metrics\" is not an array");
      h->metrics.resize(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        absl::Status st = ReadSeries(v[i], &h->metrics[i]);
        if (!st.ok()) return st;
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::vector<HostMetrics>> UnmarshalSeries(std::string_view json) {
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Bad("malformed JSON");
  std::vector<HostMetrics> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Bad("the payload is not an array");
  out.resize(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    absl::Status st = ReadHost(doc[i], &out[i]);
    if (!st.ok()) return st;
  }
  return out;
}

}  // namespace rz::series
