// A small CBOR (RFC 8949) writer and reader for the agent's self-describing saved forms.
//
// Only definite-length items are written and read. Floats are written in the shortest of
// the half, single and double forms that holds the value exactly (RFC 8949 section 4.2.2
// "preferred serialization"); the reader accepts all three. Integers always use the
// shortest head.
//
//   std::string out;
//   cbor::Writer w(&out);
//   w.Map(2); w.Text("Counter"); w.Float(1.5); w.Text("Deriver"); w.Bytes(nested);
//
//   cbor::Reader r(out);
//   ASSIGN_OR_RETURN(uint64_t n, r.ReadMap());
//
// The reader never reads past its input and never allocates on the strength of a length
// field: every length is checked against the bytes that remain.
#ifndef RZ_CORE_CBOR_CBOR_H_
#define RZ_CORE_CBOR_CBOR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace rz::cbor {

// The major types of RFC 8949, with floats and simple values split out of major type 7.
enum class Kind { kUInt, kNegInt, kBytes, kText, kArray, kMap, kTag, kSimple, kFloat };

const char* KindName(Kind k);

// Appends encoded items to a string. The caller is responsible for writing as many items
// after Array(n) / Map(n) as it announced (2n for maps: key, value, key, value, ...).
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void UInt(uint64_t v) { Head(0, v); }
  void Int(int64_t v);
  // The shortest exact form (half, single or double); NaN payloads are kept.
  void Float(double v);
  // Always the 8-byte double form.
  void Double(double v);
  void Bytes(std::string_view b);
  // REQUIRES: `t` is valid UTF-8 (see IsValidUtf8); a text string must be.
  void Text(std::string_view t);
  // A text string when `s` is valid UTF-8, else a byte string: for names that arrive from
  // the network unchecked. Read it back with Reader::ReadTextOrBytes.
  void TextOrBytes(std::string_view s);
  void Array(uint64_t n) { Head(4, n); }
  void Map(uint64_t n) { Head(5, n); }
  void Tag(uint64_t tag) { Head(6, tag); }
  void Bool(bool b) { out_->push_back(b ? '\xf5' : '\xf4'); }
  void Null() { out_->push_back('\xf6'); }

 private:
  void Head(uint8_t major, uint64_t arg);
  std::string* out_;
};

bool IsValidUtf8(std::string_view s);

// Reads items from a byte string. Every Read* either consumes exactly one item (or one
// head, for arrays, maps and tags) and returns it, or returns an InvalidArgument error and
// leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // The kind of the next item.
  absl::StatusOr<Kind> Peek() const;

  absl::StatusOr<uint64_t> ReadUInt();
  // An unsigned or negative integer that fits in 64 signed bits.
  absl::StatusOr<int64_t> ReadInt();
  // A half, single or double float.
  absl::StatusOr<double> ReadFloat();
  // A definite-length byte string; the view points into the input.
  absl::StatusOr<std::string_view> ReadBytes();
  // A definite-length text string (UTF-8 is checked); the view points into the input.
  absl::StatusOr<std::string_view> ReadText();
  // A text or a byte string.
  absl::StatusOr<std::string_view> ReadTextOrBytes();
  // The element count of a definite-length array. Each element needs at least one byte, so
  // a count above the bytes left is refused at once.
  absl::StatusOr<uint64_t> ReadArray();
  // The pair count of a definite-length map (refused when above half the bytes left).
  absl::StatusOr<uint64_t> ReadMap();
  absl::StatusOr<uint64_t> ReadTag();
  absl::StatusOr<bool> ReadBool();
  // Skips one complete item of any kind, nested at most kMaxDepth levels.
  absl::Status Skip();

  static constexpr int kMaxDepth = 64;

  size_t remaining() const { return data_.size() - pos_; }
  bool done() const { return pos_ == data_.size(); }
  size_t position() const { return pos_; }

 private:
  struct Head {
    uint8_t major;
    uint8_t info;  // the low five bits of the initial byte
    uint64_t arg;  // the argument (length, value, count, or float bits)
    size_t size;   // bytes of the head
  };
  absl::StatusOr<Head> PeekHead() const;
  absl::StatusOr<Head> Expect(uint8_t major, const char* what) const;
  absl::StatusOr<std::string_view> ReadString(uint8_t major, const char* what);
  absl::Status SkipDepth(int depth);

  std::string_view data_;
  size_t pos_ = 0;
};

// Reads a map whose keys are text strings (a record with named fields) and calls
// `field(key)` once per pair with the reader placed at the value. `field` returns true when
// it read the value, false to have it skipped (an unknown field), or an error, which ends
// the read.
absl::Status ReadRecord(Reader& r,
                        absl::FunctionRef<absl::StatusOr<bool>(std::string_view key)> field);

}  // namespace rz::cbor

#endif  // RZ_CORE_CBOR_CBOR_H_
