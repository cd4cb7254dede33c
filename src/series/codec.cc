#include "series/codec.h"

#include "core/gzip/gzip.h"

namespace rz::series {

absl::StatusOr<std::string> Gzip(std::string_view data, int level) {
  return gzip::Compress(data, level);
}

absl::StatusOr<std::string> Gunzip(std::string_view data) {
  absl::StatusOr<std::string> raw = gzip::Decompress(data, gzip::kNoLimit);
  if (raw.ok()) return raw;
  // Every way the data can be damaged is one kind of error for the callers of the codec.
  return absl::InvalidArgumentError(raw.status().message());
}

absl::StatusOr<std::string> CompressSeries(const std::vector<HostMetrics>& payload, int level) {
  if (absl::Status s = gzip::CheckLevel(level); !s.ok()) return s;
  absl::StatusOr<JsonText> json = EncodeSeriesJson(payload);
  if (!json.ok()) return json.status();
  // The JSON goes as soon as it is compressed, before the compressed bytes are copied into
  // the result: at most the JSON and one copy of the compressed bytes at a time.
  return gzip::Compress(json->view(), level, [&json] { json = absl::UnknownError("released"); });
}

absl::StatusOr<std::vector<HostMetrics>> UncompressSeries(std::string_view packed) {
  absl::StatusOr<std::string> json = Gunzip(packed);
  if (!json.ok()) return json.status();
  return UnmarshalSeries(*json);
}

}  // namespace rz::series
