/*
 * Compresses a byte sequence into a gzip member on an output stream, and inflates a whole gzip
 * input stream into one string, using zlib for both. Writing runs Init, then Write as often as
 * needed, then Close; Write and Close both go through Deflate, which drains zlib's output through
 * one fixed buffer into the caller's stream. Reading is a single loop that refills input, starts
 * members and grows the result chunk by chunk, checking the size limit after each step. Zlib
 * failures and stream errors come back as DataLoss, an exceeded limit as ResourceExhausted.
 */
#include "accum/internal/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace rz::accum::internal {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int kGzipWindowBits = 15 + 16;  // a gzip header and trailer around deflate

absl::Status ZlibError(const char* what, const z_stream& zs, int rc) {
  const char* msg = zs.msg != nullptr ? zs.msg : zError(rc);
  return absl::DataLossError(absl::StrCat("gzip: ", what, ": ", msg));
}

}  // namespace

struct GzipWriter::State {
  z_stream zs{};
  bool initialised = false;
  std::vector<unsigned char> buf = std::vector<unsigned char>(kChunk);
};

GzipWriter::GzipWriter(std::ostream& out) : state_(std::make_unique<State>()), out_(out) {}

// Frees zlib's memory but writes nothing: without a Close the output has no trailer and reads as
// truncated.
GzipWriter::~GzipWriter() {
  if (state_->initialised) deflateEnd(&state_->zs);
}

absl::Status GzipWriter::Init() {
  int rc = deflateInit2(&state_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return ZlibError("init", state_->zs, rc);
  state_->initialised = true;
  return absl::OkStatus();
}

absl::Status GzipWriter::Deflate(std::string_view data, int flush) {
  z_stream& zs = state_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  while (true) {
    zs.next_out = state_->buf.data();
    zs.avail_out = static_cast<uInt>(state_->buf.size());
    int rc = deflate(&zs, flush);
    // Z_BUF_ERROR is let through on purpose. If the last round filled the buffer exactly and no
    // input is left, the next call has nothing to do, returns that code with have == 0, and the
    // loop ends normally.
    if (rc == Z_STREAM_ERROR) return ZlibError("deflate", zs, rc);
    size_t have = state_->buf.size() - zs.avail_out;
    if (have > 0) {
      out_.write(reinterpret_cast<const char*>(state_->buf.data()),
                 static_cast<std::streamsize>(have));
      if (!out_) return absl::DataLossError("write error on the state stream");
    }
    // A full buffer may mean that zlib holds more output, so without Z_FINISH the loop ends when
    // input is used up and room remains. With Z_FINISH only Z_STREAM_END proves that the trailer
    // is out.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) {
      return absl::OkStatus();
    }
  }
}

absl::Status GzipWriter::Write(std::string_view data) {
  // avail_in is 32 bits wide: feed very large buffers in pieces.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxPiece);
    absl::Status s = Deflate(data.substr(0, n), Z_NO_FLUSH);
    if (!s.ok()) return s;
    data.remove_prefix(n);
  }
  return absl::OkStatus();
}

absl::Status GzipWriter::Close() {
  absl::Status s = Deflate({}, Z_FINISH);
  if (!s.ok()) return s;
  out_.flush();
  if (!out_) return absl::DataLossError("write error on the state stream");
  return absl::OkStatus();
}

absl::StatusOr<std::string> GunzipAll(std::istream& in, size_t max_bytes) {
  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) return ZlibError("init", zs, rc);
  struct Closer {
    z_stream* zs;
    ~Closer() { inflateEnd(zs); }
  } closer{&zs};

  std::vector<char> inbuf(kChunk);
  std::string out;
  bool in_member = false;  // inside a member that has not ended yet
  bool any_member = false;
  bool eof = false;
  while (true) {
    if (zs.avail_in == 0 && !eof) {
      in.read(inbuf.data(), static_cast<std::streamsize>(inbuf.size()));
      if (in.bad()) return absl::DataLossError("read error on the state stream");
      size_t got = static_cast<size_t>(in.gcount());
      // A short read marks the end. Input of exactly 64 KiB needs a second read, which gets 0
      // bytes.
      if (got < inbuf.size()) eof = true;
      zs.next_in = reinterpret_cast<Bytef*>(inbuf.data());
      zs.avail_in = static_cast<uInt>(got);
    }
    if (zs.avail_in == 0) {
      if (in_member || !any_member) return absl::DataLossError("gzip: unexpected EOF");
      return out;
    }
    if (!in_member) {
      // A new member starts here (the first, or one following a finished member).
      if (any_member) {
        // The reset leaves next_in and avail_in alone, so the next member is read from the bytes
        // left over in inbuf.
        rc = inflateReset(&zs);
        if (rc != Z_OK) return ZlibError("reset", zs, rc);
      }
      in_member = true;
      any_member = true;
    }
    // The subtraction cannot wrap, as a larger out has already returned below. With max_bytes
    // 100000 the rooms are 65536, 34464, then 1: a byte landing there exceeds the limit, while a
    // stream of exactly 100000 bytes can still finish its trailer.
    size_t room = std::min(kChunk, max_bytes - out.size());
    if (room == 0) room = 1;  // one more byte shows whether the limit is exceeded
    size_t old = out.size();
    out.resize(old + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + (room - zs.avail_out));
    if (out.size() > max_bytes) {
      return absl::ResourceExhaustedError(
          absl::StrFormat("state inflates to more than %d bytes", max_bytes));
    }
    switch (rc) {
      case Z_OK:
        break;
      case Z_STREAM_END:
        in_member = false;
        break;
      case Z_BUF_ERROR:
        // No progress possible: more input is needed (handled above) or the input ended.
        if (zs.avail_in == 0) break;
        return ZlibError("inflate", zs, rc);
      case Z_NEED_DICT:
      case Z_DATA_ERROR:
      case Z_MEM_ERROR:
      case Z_STREAM_ERROR:
      default:
        return ZlibError("inflate", zs, rc);
    }
  }
}

}  // namespace rz::accum::internal
