// The series codec: the JSON array of a payload compressed with gzip, and back. This is the
// body of the metrics upload and of the S3 archive objects; the API client offers it as
// GetSeriesCompressed / UncompressSeries.
#ifndef RZ_SERIES_CODEC_H_
#define RZ_SERIES_CODEC_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "series/series.h"

namespace rz::series {

// Compression levels, as the option compression-level gives them.
inline constexpr int kHuffmanOnly = -2;
inline constexpr int kDefaultCompression = -1;
inline constexpr int kNoCompression = 0;
inline constexpr int kBestCompression = 9;

// Compresses `data` into one gzip member at `level` (-2: Huffman coding only, -1: the
// default level 6, 0: stored, 1..9). Any other level is refused with InvalidArgument
// "gzip: invalid compression level: %d".
absl::StatusOr<std::string> Gzip(std::string_view data, int level);

// Decompresses gzip data (one member or several concatenated). Returns InvalidArgument for
// data that is not gzip, is truncated or fails its checksum.
absl::StatusOr<std::string> Gunzip(std::string_view data);

// JSON of `payload`, then gzip at `level`.
absl::StatusOr<std::string> CompressSeries(const std::vector<HostMetrics>& payload, int level);

// Reverses CompressSeries.
absl::StatusOr<std::vector<HostMetrics>> UncompressSeries(std::string_view packed);

}  // namespace rz::series

#endif  // RZ_SERIES_CODEC_H_
