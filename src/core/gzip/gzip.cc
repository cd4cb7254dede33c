#include "core/gzip/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "platform/memory.h"

namespace rz::gzip {
namespace {

constexpr int kGzipWindowBits = 15 + 16;       // a gzip header and trailer around deflate
constexpr size_t kMaxChunk = size_t{1} << 30;  // zlib counts in 32 bits
constexpr size_t kWriterChunk = 64 * 1024;

// Points `z` at the input from `in_pos` and the output space from `out_pos`, each at most
// kMaxChunk (zlib counts in 32 bits); returns the two sizes given.
std::pair<uInt, uInt> SetWindow(z_stream& z, std::string_view data, size_t in_pos, std::string& out,
                                size_t out_pos) {
  const auto in_chunk = static_cast<uInt>(std::min(data.size() - in_pos, kMaxChunk));
  const auto out_chunk = static_cast<uInt>(std::min(out.size() - out_pos, kMaxChunk));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
  z.avail_in = in_chunk;
  z.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
  z.avail_out = out_chunk;
  return {in_chunk, out_chunk};
}

// zlib with Huffman coding only (level -2), for which libdeflate has no mode.
absl::StatusOr<std::string> CompressHuffmanOnly(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_HUFFMAN_ONLY) !=
      Z_OK) {
    return absl::ResourceExhaustedError("gzip: cannot initialise the compressor");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  size_t in_pos = 0;
  size_t out_pos = 0;
  int rc;
  while (true) {
    const auto [in_chunk, out_chunk] = SetWindow(z, data, in_pos, out, out_pos);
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

bool LooksLikeGzip(std::string_view data) {
  return data.size() >= 10 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8;
}

// The first size to try for the output: the trailer of the last member holds its size
// modulo 2^32. Bounded by what deflate can expand to (about 1032:1) and by the cap, so that
// a bogus trailer costs nothing.
size_t FirstGuess(std::string_view data, size_t max_bytes) {
  size_t guess = data.size() * 4;
  if (data.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    const uint32_t isize = t[0] | t[1] << 8 | t[2] << 16 | uint32_t{t[3]} << 24;
    guess = std::max<size_t>(guess, size_t{isize});
  }
  guess = std::min(guess, data.size() * 1032 + 64);
  // One byte beyond the cap shows that the cap is exceeded.
  if (max_bytes != kNoLimit) guess = std::min(guess, max_bytes + 1);
  return std::max<size_t>(guess, 64);
}

}  // namespace

absl::Status CheckLevel(int level) {
  if (level < kHuffmanOnly || level > kBestCompression) {
    return absl::InvalidArgumentError(
        absl::StrFormat("gzip: invalid compression level: %d", level));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> Compress(std::string_view data, int level) {
  return Compress(data, level, [] {});
}

absl::StatusOr<std::string> Compress(std::string_view data, int level,
                                     const std::function<void()>& release_input) {
  struct Release {
    const std::function<void()>& f;
    bool done = false;
    void operator()() {
      if (!done) f();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{release_input};
  if (absl::Status s = CheckLevel(level); !s.ok()) return s;
  if (level == kHuffmanOnly) return CompressHuffmanOnly(data);
  if (level == kDefaultCompression) level = 6;
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(level));
  if (!c) return absl::ResourceExhaustedError("gzip: cannot allocate the compressor");
  // The bound is about the size of the input; only the pages the output reaches are touched.
  platform::LargeBuffer out =
      platform::LargeBuffer::Allocate(libdeflate_gzip_compress_bound(c.get(), data.size()));
  const size_t n =
      libdeflate_gzip_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  release();
  if (n == 0) return absl::InternalError("gzip: compression failed");
  std::string packed;
  packed.reserve(n);
  platform::AdviseHugePages(packed.data(), n);
  packed.append(out.data(), n);
  return packed;
}

absl::StatusOr<std::string> Decompress(std::string_view data, size_t max_bytes,
                                       std::string* partial) {
  std::string out;
  size_t out_pos = 0;
  auto fail = [&](absl::Status s) -> absl::StatusOr<std::string> {
    if (partial != nullptr) {
      out.resize(std::min(out_pos, max_bytes));
      *partial = std::move(out);
    }
    return s;
  };
  if (data.empty()) return fail(absl::OutOfRangeError("EOF"));
  if (!LooksLikeGzip(data)) return fail(absl::InvalidArgumentError("gzip: invalid header"));

  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) {
    return fail(absl::ResourceExhaustedError("gzip: cannot initialise the decompressor"));
  }
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  out.resize(FirstGuess(data, max_bytes));
  size_t in_pos = 0;
  while (true) {
    if (out_pos == out.size()) {
      if (out_pos > max_bytes) {
        return fail(absl::ResourceExhaustedError(
            absl::StrFormat("gzip: inflates to more than %d bytes", max_bytes)));
      }
      size_t grow = out.size() * 2;
      if (max_bytes != kNoLimit) grow = std::min(grow, max_bytes + 1);
      out.resize(grow);
    }
    const auto [in_chunk, out_chunk] = SetWindow(z, data, in_pos, out, out_pos);
    const int rc = inflate(&z, Z_NO_FLUSH);
    in_pos += in_chunk - z.avail_in;
    out_pos += out_chunk - z.avail_out;
    if (out_pos > max_bytes) {
      return fail(absl::ResourceExhaustedError(
          absl::StrFormat("gzip: inflates to more than %d bytes", max_bytes)));
    }
    if (rc == Z_STREAM_END) {
      if (in_pos == data.size()) break;
      // Only another member may follow.
      const std::string_view rest = data.substr(in_pos);
      if (rest.size() < 2 || static_cast<unsigned char>(rest[0]) != 0x1f ||
          static_cast<unsigned char>(rest[1]) != 0x8b) {
        return fail(absl::InvalidArgumentError("gzip: invalid header"));
      }
      inflateReset(&z);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (in_pos == data.size() && out_pos < out.size()) {
        return fail(absl::OutOfRangeError("unexpected EOF"));
      }
      continue;  // the output is full: grown above
    }
    const std::string why = z.msg != nullptr ? z.msg : "invalid data";
    if (why == "incorrect data check" || why == "incorrect length check") {
      return fail(absl::DataLossError("gzip: invalid checksum"));
    }
    if (why == "incorrect header check" || why == "unknown compression method" ||
        why == "unknown header flags set") {
      return fail(absl::InvalidArgumentError("gzip: invalid header"));
    }
    return fail(absl::DataLossError(absl::StrCat("flate: corrupt input: ", why)));
  }
  out.resize(out_pos);
  return out;
}

// ---- PieceCompressor ----------------------------------------------------------------------

struct PieceCompressor::State {
  bool ready = false;  // initialised, no error, not finished
  bool any = false;    // a piece was added
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c;  // levels 0..9
  std::unique_ptr<Writer> zlib;                                 // level -2
  // The result, reserved for the bound of the whole text: only the pages that the output
  // reaches are touched, and it is handed over without a copy.
  std::string out;
  platform::LargeBuffer member;  // one piece's member, levels 0..9

  absl::Status Deflate(std::string_view piece) {
    const size_t bound = libdeflate_gzip_compress_bound(c.get(), piece.size());
    if (member.size() < bound) member = platform::LargeBuffer::Allocate(bound);
    const size_t n =
        libdeflate_gzip_compress(c.get(), piece.data(), piece.size(), member.data(), member.size());
    if (n == 0) return absl::InternalError("gzip: compression failed");
    out.append(member.data(), n);
    return absl::OkStatus();
  }
};

PieceCompressor::PieceCompressor() : state_(std::make_unique<State>()) {}
PieceCompressor::~PieceCompressor() = default;

absl::Status PieceCompressor::Init(int level, size_t text_bound) {
  if (absl::Status s = CheckLevel(level); !s.ok()) return s;
  State& st = *state_;
  if (level == kHuffmanOnly) {
    st.zlib = std::make_unique<Writer>([&st](std::string_view piece) {
      st.out.append(piece);
      return absl::OkStatus();
    });
    if (absl::Status s = st.zlib->Init(level); !s.ok()) return s;
  } else {
    st.c.reset(libdeflate_alloc_compressor(level == kDefaultCompression ? 6 : level));
    if (!st.c) return absl::ResourceExhaustedError("gzip: cannot allocate the compressor");
  }
  // What deflate adds to incompressible data, and the members' headers and trailers; the
  // string grows beyond it if needed.
  st.out.reserve(text_bound + text_bound / 16 + 4096);
  platform::AdviseHugePages(st.out.data(), st.out.capacity());
  st.ready = true;
  return absl::OkStatus();
}

absl::Status PieceCompressor::Add(std::string_view piece) {
  State& st = *state_;
  if (!st.ready) return absl::FailedPreconditionError("gzip: compressor not ready");
  absl::Status s = st.zlib ? st.zlib->Write(piece) : st.Deflate(piece);
  st.any = true;
  if (!s.ok()) st.ready = false;
  return s;
}

absl::StatusOr<std::string> PieceCompressor::Finish() {
  State& st = *state_;
  if (!st.ready) return absl::FailedPreconditionError("gzip: compressor not ready");
  st.ready = false;
  absl::Status s = st.zlib ? st.zlib->Close() : (st.any ? absl::OkStatus() : st.Deflate({}));
  if (!s.ok()) return s;
  st.member = platform::LargeBuffer();
  // The output was reserved for the bound of the whole text (several times what values that
  // compress well need), and it is held for as long as the unit waits to be sent: a minute's
  // units are held together. Copied into a block of its own size when that saves more than a
  // quarter, so that the big block goes back to the heap now (at a million keys the peak fell
  // by about 70 B a key for a copy of the packed bytes).
  if (st.out.capacity() > st.out.size() + st.out.size() / 4) {
    std::string exact;
    exact.reserve(st.out.size());
    exact.append(st.out);
    st.out = std::string();
    return exact;
  }
  return std::move(st.out);
}

// ---- Writer ------------------------------------------------------------------------------

struct Writer::State {
  z_stream zs{};
  bool initialised = false;
  bool failed = false;
  std::vector<unsigned char> buf = std::vector<unsigned char>(kWriterChunk);
};

Writer::Writer(Sink sink) : state_(std::make_unique<State>()), sink_(std::move(sink)) {}

Writer::~Writer() {
  if (state_->initialised) deflateEnd(&state_->zs);
}

absl::Status Writer::Init(int level) {
  if (absl::Status s = CheckLevel(level); !s.ok()) return s;
  int strategy = Z_DEFAULT_STRATEGY;
  if (level == kHuffmanOnly) {
    level = Z_DEFAULT_COMPRESSION;
    strategy = Z_HUFFMAN_ONLY;
  }
  if (deflateInit2(&state_->zs, level, Z_DEFLATED, kGzipWindowBits, 8, strategy) != Z_OK) {
    return absl::ResourceExhaustedError("gzip: cannot initialise the compressor");
  }
  state_->initialised = true;
  return absl::OkStatus();
}

absl::Status Writer::Deflate(std::string_view data, int flush) {
  if (!state_->initialised) return absl::FailedPreconditionError("gzip: writer not initialised");
  if (state_->failed) return absl::FailedPreconditionError("gzip: writer failed before");
  z_stream& zs = state_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  while (true) {
    zs.next_out = state_->buf.data();
    zs.avail_out = static_cast<uInt>(state_->buf.size());
    const int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) {
      state_->failed = true;
      return absl::InternalError("gzip: compression failed");
    }
    const size_t have = state_->buf.size() - zs.avail_out;
    if (have > 0) {
      absl::Status s =
          sink_(std::string_view(reinterpret_cast<const char*>(state_->buf.data()), have));
      if (!s.ok()) {
        state_->failed = true;
        return s;
      }
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) {
      return absl::OkStatus();
    }
  }
}

absl::Status Writer::Write(std::string_view data) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxChunk);
    if (absl::Status s = Deflate(data.substr(0, n), Z_NO_FLUSH); !s.ok()) return s;
    data.remove_prefix(n);
  }
  return absl::OkStatus();
}

absl::Status Writer::Close() { return Deflate({}, Z_FINISH); }

}  // namespace rz::gzip
