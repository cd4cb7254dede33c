#include "series/codec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "platform/memory.h"

namespace rz::series {
namespace {

constexpr size_t kMaxChunk = size_t{1} << 30;  // zlib counts in 32 bits

// zlib with Huffman coding only (level -2), for which libdeflate has no mode.
absl::StatusOr<std::string> GzipHuffmanOnly(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_HUFFMAN_ONLY) != Z_OK) {
    return absl::InternalError("gzip: cannot initialise the compressor");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  size_t in_pos = 0;
  size_t out_pos = 0;
  int rc;
  while (true) {
    const auto in_chunk = static_cast<uInt>(std::min(data.size() - in_pos, kMaxChunk));
    const auto out_chunk = static_cast<uInt>(std::min(out.size() - out_pos, kMaxChunk));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
    z.avail_in = in_chunk;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    z.avail_out = out_chunk;
    const bool last = in_pos + in_chunk == data.size();
    rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    in_pos += in_chunk - z.avail_in;
    out_pos += out_chunk - z.avail_out;
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
    if (out_pos == out.size()) out.resize(out.size() * 2);
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return absl::InternalError("gzip: compression failed");
  out.resize(out_pos);
  return out;
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

absl::StatusOr<std::string> Gzip(std::string_view data, int level) {
  if (level < kHuffmanOnly || level > kBestCompression) {
    return absl::InvalidArgumentError(
        absl::StrFormat("gzip: invalid compression level: %d", level));
  }
  if (level == kHuffmanOnly) return GzipHuffmanOnly(data);
  if (level == kDefaultCompression) level = 6;
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(level));
  if (!c) return absl::ResourceExhaustedError("gzip: cannot allocate the compressor");
  // The bound is about the size of the input; only the pages the output reaches are touched.
  platform::LargeBuffer out =
      platform::LargeBuffer::Allocate(libdeflate_gzip_compress_bound(c.get(), data.size()));
  const size_t n =
      libdeflate_gzip_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  if (n == 0) return absl::InternalError("gzip: compression failed");
  std::string packed;
  packed.reserve(n);
  platform::AdviseHugePages(packed.data(), n);
  packed.append(out.data(), n);
  return packed;
}

absl::StatusOr<std::string> Gunzip(std::string_view data) {
  if (data.empty()) return absl::InvalidArgumentError("gzip: unexpected end of data");
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    return absl::InternalError("gzip: cannot initialise the decompressor");
  }
  // The trailer of the last member holds its size modulo 2^32: a good first guess, bounded
  // by what deflate can expand to (about 1032:1) so that a bogus trailer costs nothing.
  size_t guess = data.size() * 4;
  if (data.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    const uint32_t isize = t[0] | t[1] << 8 | t[2] << 16 | uint32_t{t[3]} << 24;
    guess = std::max<size_t>(guess, size_t{isize} + 1);
  }
  std::string out(std::min(guess, data.size() * 1032 + 64), '\0');
  size_t in_pos = 0;
  size_t out_pos = 0;
  absl::Status error;
  while (true) {
    if (out_pos == out.size()) out.resize(out.size() * 2);
    const auto in_chunk = static_cast<uInt>(std::min(data.size() - in_pos, kMaxChunk));
    const auto out_chunk = static_cast<uInt>(std::min(out.size() - out_pos, kMaxChunk));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
    z.avail_in = in_chunk;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    z.avail_out = out_chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    in_pos += in_chunk - z.avail_in;
    out_pos += out_chunk - z.avail_out;
    if (rc == Z_STREAM_END) {
      if (in_pos == data.size()) break;
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error = absl::InvalidArgumentError(
          absl::StrCat("gzip: ", z.msg != nullptr ? z.msg : "corrupt data"));
      break;
    }
    if (in_pos == data.size() && z.avail_out != 0) {
      error = absl::InvalidArgumentError("gzip: unexpected end of data");
      break;
    }
  }
  inflateEnd(&z);
  if (!error.ok()) return error;
  out.resize(out_pos);
  return out;
}

absl::StatusOr<std::string> CompressSeries(const std::vector<HostMetrics>& payload, int level) {
  if (level < kHuffmanOnly || level > kBestCompression) {
    return absl::InvalidArgumentError(
        absl::StrFormat("gzip: invalid compression level: %d", level));
  }
  absl::StatusOr<JsonText> json = EncodeSeriesJson(payload);
  if (!json.ok()) return json.status();
  return Gzip(json->view(), level);
}

absl::StatusOr<std::vector<HostMetrics>> UncompressSeries(std::string_view packed) {
  absl::StatusOr<std::string> json = Gunzip(packed);
  if (!json.ok()) return json.status();
  return UnmarshalSeries(*json);
}

}  // namespace rz::series
