// The project's JSON writer: the one way every record the agent sends becomes JSON.
//
// Output is compact (no spaces, no line ends). Object members come in the order the caller
// writes them; map-valued members go through WriteSortedObject so that their keys appear in
// ascending byte order. Strings are escaped so that the text is safe to embed in HTML:
// <, > and & become \u003c, \u003e and \u0026, U+2028 and U+2029 become \u2028 and \u2029,
// control characters use the short escapes \b \f \n \r \t or \u00XX, and bytes that are not
// valid UTF-8 become \ufffd. Integers are written exactly, all 64 bits. A double is written
// as the shortest decimal text that reads back to the same double: in plain notation when
// its magnitude is 0 or lies in [1e-6, 1e21), otherwise in exponent notation with a signed
// exponent of at least two digits, except that a one-digit negative exponent loses its
// leading zero (1e-7, 1.5e-10, 1e+21, 5e-324). Infinities and NaN have no JSON form: the
// writer records an error for them.
//
// Reading JSON is done with nlohmann/json; this module only writes.
#ifndef RZ_CORE_JSON_JSON_H_
#define RZ_CORE_JSON_JSON_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace rz::json {

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string* out, std::string_view s);

// The most bytes WriteString writes for a text of `n` bytes.
constexpr size_t MaxStringLength(size_t n) { return 6 * n + 2; }

// Writes `s` as a quoted, escaped JSON string at `p` and returns the end of the text; for
// hot loops that write into a buffer of their own. REQUIRES: room for MaxStringLength(size).
char* WriteString(char* p, std::string_view s);

// Appends the decimal text of `v`.
void AppendUint(std::string* out, uint64_t v);
void AppendInt(std::string* out, int64_t v);

// Appends the JSON number form of `v`. Returns InvalidArgument ("json: unsupported value:
// +Inf", "-Inf" or "NaN") and appends nothing when `v` is not finite.
absl::Status AppendDouble(std::string* out, double v);

// The JSON number form of `v` as a text; "" for a value that is not finite.
std::string FormatDouble(double v);

// The longest text WriteDouble produces.
inline constexpr size_t kMaxDoubleLength = 32;

// Writes the JSON number form of `v` at `p` and returns the end of the text; for hot loops
// that assemble their output in a local buffer. REQUIRES: `v` is finite and `p` has room
// for kMaxDoubleLength bytes.
char* WriteDouble(char* p, double v);

// Streams one JSON value into a string.
//
// Calls must form a well-nested value: Key only directly inside an object and before each
// member's value, every Begin matched by its End. Commas are placed by the writer. The first
// error (a non-finite double) is kept in status(); writing goes on so that callers check
// once at the end, but the text is then not to be used.
//
// Not safe for concurrent use.
class Writer {
 public:
  // Appends to *out, which must outlive the writer.
  explicit Writer(std::string* out) : out_(out) {}

  void BeginObject() {
    Separate();
    out_->push_back('{');
    need_comma_ = false;
  }
  void EndObject() {
    out_->push_back('}');
    need_comma_ = true;
  }
  void BeginArray() {
    Separate();
    out_->push_back('[');
    need_comma_ = false;
  }
  void EndArray() {
    out_->push_back(']');
    need_comma_ = true;
  }

  // Writes the member name (and the colon) of the next object member.
  void Key(std::string_view key) {
    Separate();
    AppendString(out_, key);
    out_->push_back(':');
    need_comma_ = false;
  }

  void String(std::string_view s) {
    Separate();
    AppendString(out_, s);
    need_comma_ = true;
  }
  void Uint(uint64_t v) {
    Separate();
    AppendUint(out_, v);
    need_comma_ = true;
  }
  void Int(int64_t v) {
    Separate();
    AppendInt(out_, v);
    need_comma_ = true;
  }
  void Bool(bool v) {
    Separate();
    out_->append(v ? "true" : "false");
    need_comma_ = true;
  }
  void Null() {
    Separate();
    out_->append("null");
    need_comma_ = true;
  }
  // Writes `v`; a value that is not finite is written as null and recorded as the error.
  void Double(double v);

  // Writes an object of `entries` (pairs of key and value, in any order) with the keys in
  // ascending byte order. `write_value(writer, value)` writes each value.
  template <typename Map, typename WriteValue>
  void WriteSortedObject(const Map& entries, WriteValue write_value) {
    std::vector<const typename Map::value_type*> sorted;
    sorted.reserve(entries.size());
    for (const auto& e : entries) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    BeginObject();
    for (const auto* e : sorted) {
      Key(e->first);
      write_value(*this, e->second);
    }
    EndObject();
  }

  // OK, or the first error met.
  const absl::Status& status() const { return status_; }

 private:
  void Separate() {
    if (need_comma_) out_->push_back(',');
  }

  std::string* out_;
  bool need_comma_ = false;
  absl::Status status_;
};

}  // namespace rz::json

#endif  // RZ_CORE_JSON_JSON_H_
