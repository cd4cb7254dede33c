// The series codec: the JSON array of a payload compressed with gzip, and back. This is the
// body of the metrics upload and of the S3 archive objects; the API client offers it as
// GetSeriesCompressed / UncompressSeries.
#ifndef RZ_SERIES_CODEC_H_
#define RZ_SERIES_CODEC_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "core/gzip/gzip.h"
#include "series/series.h"

namespace rz::series {

// Compression levels, as the option compression-level gives them.
inline constexpr int kHuffmanOnly = gzip::kHuffmanOnly;
inline constexpr int kDefaultCompression = gzip::kDefaultCompression;
inline constexpr int kNoCompression = gzip::kNoCompression;
inline constexpr int kBestCompression = gzip::kBestCompression;

// gzip::Compress: one gzip member at `level` (-2: Huffman coding only, -1: the default
// level 6, 0: stored, 1..9). Any other level is refused with InvalidArgument
// "gzip: invalid compression level: %d".
absl::StatusOr<std::string> Gzip(std::string_view data, int level);

// gzip::Decompress without a cap (packed payloads are this process's own), with every
// decoding error reported as InvalidArgument (the message says which).
absl::StatusOr<std::string> Gunzip(std::string_view data);

// The JSON of a payload goes to the compressor in pieces of about this size.
inline constexpr size_t kJsonPieceBytes = size_t{4} << 20;

// JSON of `payload`, then gzip at `level`. A payload whose JSON may exceed `piece_bytes` is
// written and compressed piece by piece (StreamSeriesJson, gzip::PieceCompressor), so that
// its JSON is never held whole; at levels other than -2 the result is then one gzip member
// per piece, which decompresses to the same JSON. A smaller payload gives the bytes of
// gzip::Compress of its whole JSON.
absl::StatusOr<std::string> CompressSeries(const std::vector<HostMetrics>& payload, int level);
absl::StatusOr<std::string> CompressSeries(const std::vector<HostMetrics>& payload, int level,
                                           size_t piece_bytes);

// Reverses CompressSeries.
absl::StatusOr<std::vector<HostMetrics>> UncompressSeries(std::string_view packed);

}  // namespace rz::series

#endif  // RZ_SERIES_CODEC_H_
