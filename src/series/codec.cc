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
  return CompressSeries(payload, level, kJsonPieceBytes);
}

absl::StatusOr<std::string> CompressSeries(const std::vector<HostMetrics>& payload, int level,
                                           size_t piece_bytes) {
  if (absl::Status s = gzip::CheckLevel(level); !s.ok()) return s;
  const size_t bound = SeriesJsonBound(payload);
  if (bound <= piece_bytes) {
    // One piece: the JSON whole, compressed in one call. It goes as soon as it is compressed,
    // before the compressed bytes are copied into the result.
    absl::StatusOr<JsonText> json = EncodeSeriesJson(payload);
    if (!json.ok()) return json.status();
    return gzip::Compress(json->view(), level, [&json] { json = absl::UnknownError("released"); });
  }
  // The JSON is never held whole: each piece is compressed as it is written.
  gzip::PieceCompressor c;
  if (absl::Status s = c.Init(level, bound); !s.ok()) return s;
  absl::Status s =
      StreamSeriesJson(payload, piece_bytes, [&c](std::string_view piece) { return c.Add(piece); });
  if (!s.ok()) return s;
  return c.Finish();
}

absl::StatusOr<std::vector<HostMetrics>> UncompressSeries(std::string_view packed) {
  absl::StatusOr<std::string> json = Gunzip(packed);
  if (!json.ok()) return json.status();
  return UnmarshalSeries(*json);
}

}  // namespace rz::series
