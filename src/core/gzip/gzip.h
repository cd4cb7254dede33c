// gzip (RFC 1952): the one compressor and decompressor of the agent. Work units, request
// bodies, the S3 archive and the saved accumulator state all go through here.
//
//   ASSIGN_OR_RETURN(std::string packed, gzip::Compress(json, gzip::kDefaultCompression));
//   ASSIGN_OR_RETURN(std::string json, gzip::Decompress(packed, 256 << 20));
//
//   gzip::Writer w([&](std::string_view piece) { return Append(piece); });
//   RETURN_IF_ERROR(w.Init(gzip::kDefaultCompression));
//   RETURN_IF_ERROR(w.Write(bytes));    // as often as needed
//   RETURN_IF_ERROR(w.Close());         // writes the trailer
//
// Levels are those of deflate: 0 (stored) to 9, -1 for the default (6) and -2 for Huffman
// coding only. Compress uses libdeflate for every level but -2, which only zlib offers;
// its output buffer is taken from huge pages so that large payloads do not fault in 4 KiB
// steps. Writer streams through zlib and keeps memory bounded.
//
// Thread safety: the functions are safe from any thread; a Writer belongs to one thread.
#ifndef RZ_CORE_GZIP_GZIP_H_
#define RZ_CORE_GZIP_GZIP_H_

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace rz::gzip {

inline constexpr int kHuffmanOnly = -2;
inline constexpr int kDefaultCompression = -1;
inline constexpr int kNoCompression = 0;
inline constexpr int kBestCompression = 9;

// No bound on the inflated size: only for data this process produced itself.
inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// OK for -2..9; otherwise InvalidArgument "gzip: invalid compression level: %d".
absl::Status CheckLevel(int level);

// Compresses `data` into one gzip member at `level`. Errors: an invalid level (above),
// ResourceExhausted when the compressor cannot be allocated.
absl::StatusOr<std::string> Compress(std::string_view data, int level);
// The same for a caller that needs `data` only until it is compressed: `release_input` is
// called once the compressor is done with it and before the result is copied into the
// returned string, so that the input and two copies of the output never coexist. It is
// called on every path, errors included.
absl::StatusOr<std::string> Compress(std::string_view data, int level,
                                     const std::function<void()>& release_input);

// Decompresses gzip data: one member or several in a row, nothing else after them.
// Errors, with the texts the API client has always shown:
//   InvalidArgument "gzip: invalid header"  the data, or what follows a member, is not gzip
//   OutOfRange "EOF"                        empty data
//   OutOfRange "unexpected EOF"             the data ends inside a member
//   DataLoss "gzip: invalid checksum"       a member fails its CRC or length check
//   DataLoss "flate: corrupt input: ..."    the deflate stream is damaged
//   ResourceExhausted "gzip: inflates to more than N bytes"   over `max_bytes`
// On an error, the bytes inflated so far are left in *partial when it is given.
absl::StatusOr<std::string> Decompress(std::string_view data, size_t max_bytes,
                                       std::string* partial = nullptr);

// Compresses a text handed over in pieces, into memory, without holding the text whole:
//
//   gzip::PieceCompressor c;
//   RETURN_IF_ERROR(c.Init(level, bound_of_the_whole_text));
//   RETURN_IF_ERROR(c.Add(piece));       // as often as needed
//   ASSIGN_OR_RETURN(std::string packed, c.Finish());
//
// Levels 0..9 and -1 compress each piece with libdeflate into a gzip member of its own; the
// members in a row are one gzip file (RFC 1952) that Decompress, like every gzip reader
// that reads all members, turns back into the whole text. A text given as one piece gives
// exactly the bytes of Compress. Level -2 streams every piece through zlib into one member,
// the same bytes as Compress of the whole text. Errors: those of Compress; Add and Finish
// after an error, or before Init, fail with FailedPrecondition.
class PieceCompressor {
 public:
  PieceCompressor();
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  // `text_bound`: an upper bound on the whole text's size; the output space is reserved for
  // it (only the pages that the output reaches are touched).
  absl::Status Init(int level, size_t text_bound);
  absl::Status Add(std::string_view piece);
  // The compressed bytes. The compressor can take nothing more.
  absl::StatusOr<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A streaming compressor that hands its output to `sink` in pieces of up to 64 KiB. The
// sink's error ends the stream and is returned by the call that wrote.
class Writer {
 public:
  using Sink = std::function<absl::Status(std::string_view)>;

  explicit Writer(Sink sink);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // REQUIRES: called once, before Write and Close.
  absl::Status Init(int level);
  absl::Status Write(std::string_view data);
  // Finishes the member (writes the trailer). Nothing may be written after it.
  absl::Status Close();

 private:
  absl::Status Deflate(std::string_view data, int flush);

  struct State;
  std::unique_ptr<State> state_;
  Sink sink_;
};

}  // namespace rz::gzip

#endif  // RZ_CORE_GZIP_GZIP_H_
