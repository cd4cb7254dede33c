#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/cbor/cbor.h"
#include "core/panic.h"
#include "core/status_macros.h"

namespace rz::telemetry {

namespace {

// Character classes of metric names: 1 = a letter, 2 = a later-only character.
constexpr std::array<uint8_t, 256> kNameChars = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 2;
  for (unsigned char c : {'-', '_', '?', '.'}) t[c] = 2;
  return t;
}();

// Go-style %f: NaN and the infinities as words.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return absl::StrFormat("%f", v);
}

absl::Status DecodeError(std::string_view what, const absl::Status& cause) {
  return absl::InvalidArgumentError(absl::StrCat(std::string(what), ": ", cause.message()));
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (kNameChars[static_cast<unsigned char>(name[0])] != 1) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (kNameChars[c] == 0) return false;
    if (c == '.' && name[i - 1] == '.') return false;
  }
  return name.back() != '.';
}

void ObservationVector::AddDataPoint(ts::Ts t, double value) {
  if (points_.empty() || points_.back().timestamp < t) {
    points_.push_back(DataPoint{value, t});
    return;
  }
  auto it = std::find_if(points_.begin(), points_.end(),
                         [t](const DataPoint& p) { return p.timestamp >= t; });
  if (it == points_.end()) Panic("could not find insertion point");
  if (it->timestamp == t) {
    it->value = value;
  } else {
    points_.insert(it, DataPoint{value, t});
  }
}

void ObservationVector::SumDataPoint(ts::Ts t, double value) {
  ptrdiff_t i = indexOfTimestamp(t);
  if (i >= 0) {
    points_[i].value += value;
  } else {
    AddDataPoint(t, value);
  }
}

ptrdiff_t ObservationVector::indexOfTimestamp(ts::Ts t) const {
  for (ptrdiff_t i = static_cast<ptrdiff_t>(points_.size()) - 1; i >= 0; --i) {
    ts::Ts pt = points_[i].timestamp;
    if (pt == t) return i;
    if (pt < t) return -1;
  }
  return -1;
}

void ObservationVector::FlushN(size_t n) {
  if (n >= points_.size()) {
    points_.clear();
  } else {
    points_.erase(points_.begin(), points_.begin() + n);
  }
}

double SumValues(const std::vector<DataPoint>& points) {
  double sum = 0;
  for (const DataPoint& p : points) sum += p.value;
  return sum;
}

double ObservationVector::Sum() const { return SumValues(points_); }

std::string ObservationVector::String() const {
  std::string s = absl::StrFormat("Host %d, Name %s, Type %c\n", host, name, type);
  for (size_t i = 0; i < points_.size(); ++i) {
    absl::StrAppendFormat(&s, "   %3d %d = %s\n", i, points_[i].timestamp.seconds(),
                          FormatValue(points_[i].value));
  }
  return s;
}

// Layout (CBOR map keys in quotes, see docs/state-encoding.md):
//   {"Public": {"Host": uint, "Name": text (bytes when not UTF-8), "Type": uint},
//    "Private": {"Points": {"Value": [float...], "Timestamp": [uint...]}}}
// The points travel as two parallel columns so that the field names appear once per
// vector rather than once per point.
std::string ObservationVector::MarshalBinary() const {
  std::string out;
  out.reserve(48 + name.size() + points_.size() * 14);
  cbor::Writer w(&out);
  w.Map(2);
  w.Text("Public");
  w.Map(3);
  w.Text("Host");
  w.UInt(host);
  w.Text("Name");
  w.TextOrBytes(name);
  w.Text("Type");
  w.UInt(type);
  w.Text("Private");
  w.Map(1);
  w.Text("Points");
  w.Map(2);
  w.Text("Value");
  w.Array(points_.size());
  for (const DataPoint& p : points_) w.Float(p.value);
  w.Text("Timestamp");
  w.Array(points_.size());
  for (const DataPoint& p : points_) w.UInt(p.timestamp.seconds());
  return out;
}

namespace {

absl::Status ReadPoints(cbor::Reader& r, std::vector<DataPoint>* points) {
  std::vector<double> values;
  std::vector<ts::Ts> stamps;
  RETURN_IF_ERROR(cbor::ReadRecord(r, [&](std::string_view key) -> absl::StatusOr<bool> {
    if (key == "Value") {
      ASSIGN_OR_RETURN(uint64_t n, r.ReadArray());
      values.clear();
      // Every element takes at least one byte: a count beyond what is left is a lie that
      // the reads below will find, and must not be reserved first.
      values.reserve(std::min<uint64_t>(n, r.remaining()));
      for (uint64_t i = 0; i < n; ++i) {
        ASSIGN_OR_RETURN(double v, r.ReadFloat());
        values.push_back(v);
      }
      return true;
    }
    if (key == "Timestamp") {
      ASSIGN_OR_RETURN(uint64_t n, r.ReadArray());
      stamps.clear();
      stamps.reserve(std::min<uint64_t>(n, r.remaining()));
      for (uint64_t i = 0; i < n; ++i) {
        ASSIGN_OR_RETURN(uint64_t t, r.ReadUInt());
        if (t > UINT32_MAX) return absl::InvalidArgumentError("Timestamp out of range");
        stamps.push_back(ts::Ts(static_cast<uint32_t>(t)));
      }
      return true;
    }
    return false;
  }));
  if (values.size() != stamps.size()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("Points has %d values but %d timestamps", values.size(), stamps.size()));
  }
  points->clear();
  points->reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !(stamps[i - 1] < stamps[i])) {
      return absl::InvalidArgumentError("Points are not in ascending time order");
    }
    points->push_back(DataPoint{values[i], stamps[i]});
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status ObservationVector::UnmarshalBinary(std::string_view data) {
  ObservationVector v;
  cbor::Reader r(data);
  absl::Status s = cbor::ReadRecord(r, [&](std::string_view key) -> absl::StatusOr<bool> {
    if (key == "Public") {
      RETURN_IF_ERROR(cbor::ReadRecord(r, [&](std::string_view f) -> absl::StatusOr<bool> {
        if (f == "Host") {
          ASSIGN_OR_RETURN(v.host, r.ReadUInt());
          return true;
        }
        if (f == "Name") {
          ASSIGN_OR_RETURN(std::string_view n, r.ReadTextOrBytes());
          v.name.assign(n);
          return true;
        }
        if (f == "Type") {
          ASSIGN_OR_RETURN(uint64_t t, r.ReadUInt());
          if (t > 0xff) return absl::InvalidArgumentError("Type out of range");
          v.type = static_cast<uint8_t>(t);
          return true;
        }
        return false;
      }));
      return true;
    }
    if (key == "Private") {
      RETURN_IF_ERROR(cbor::ReadRecord(r, [&](std::string_view f) -> absl::StatusOr<bool> {
        if (f != "Points") return false;
        RETURN_IF_ERROR(ReadPoints(r, &v.points_));
        return true;
      }));
      return true;
    }
    return false;
  });
  if (s.ok() && !r.done()) s = absl::InvalidArgumentError("trailing bytes after the record");
  if (!s.ok()) return DecodeError("ObservationVector", s);
  *this = std::move(v);
  return absl::OkStatus();
}

std::vector<DataPoint>& ObservationMatrix::ListOf(ObservationKeyRef key, uint8_t type) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    it = values_.emplace(ObservationKey{key.host, std::string(key.name)}, Entry()).first;
  }
  it->second.type = type;
  return it->second.points;
}

void ObservationMatrix::AddObservation(const Observation& o) {
  ListOf(o.GetObservationKeyRef(), o.type).push_back(o.GetDataPoint());
}

void ObservationMatrix::AddPoints(ObservationKeyRef key, uint8_t type,
                                  std::vector<DataPoint>&& points) {
  if (points.empty()) return;
  std::vector<DataPoint>& list = ListOf(key, type);
  if (list.empty()) {
    list = std::move(points);
  } else {
    list.insert(list.end(), points.begin(), points.end());
  }
}

std::vector<ObservationKey> ObservationMatrix::GetObservationKeys() const {
  std::vector<ObservationKey> keys;
  keys.reserve(values_.size());
  for (const auto& [k, v] : values_) keys.push_back(k);
  return keys;
}

ObservationVector ObservationMatrix::GetObservationVector(const ObservationKey& key) const {
  auto p = values_.find(key);
  ObservationVector v(key.host, key.name, p == values_.end() ? 0 : p->second.type);
  if (p != values_.end()) v.GetPoints() = p->second.points;
  return v;
}

}  // namespace rz::telemetry
