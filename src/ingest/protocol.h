// The wire protocols of the listeners: text lines and binary samples, and the framing of
// binary samples on a stream.
#ifndef RZ_INGEST_PROTOCOL_H_
#define RZ_INGEST_PROTOCOL_H_

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/telemetry/batch.h"
#include "core/telemetry/telemetry.h"

namespace rz::ingest {

// Buffer sizes: a text datagram, and a binary message (UDP datagram or stream frame).
inline constexpr size_t kTextBufferSize = 4064;
inline constexpr size_t kBinaryBufferSize = 7735;
// Size of the binary header, and of a record without its name.
inline constexpr size_t kBinaryHeaderSize = 16;
inline constexpr size_t kBinaryRecordOverhead = 10;

// ---- Text line protocol ----------------------------------------------------------------
//
//   line   = [host] name value [type] [rate]     fields separated by spaces
//   host   = decimal digits, at most 2^64-1
//   name   = a legal metric name (telemetry::ValidMetricName)
//   value  = float | float ("s" | "ms" | "us")    a suffix makes the line a timer (microseconds)
//   type   = "c" | "d" | "g" | "t"                 default "d"
//   rate   = ["@"] float                           only for types c and t; divides the value
//
// Values must be finite (infinity and not-a-number are refused as illegal values), rates
// finite and above 0, and the value divided by the rate finite (else an illegal rate).
//
// Before each field any run of spaces, tabs and carriage returns is skipped; a field ends
// at the next space only. The decoder keeps no state and reads no clock: the Timestamp of
// the result is 0.

// Decodes one line (without its line feed). On error the message is one of the texts the
// listeners log ("field isn't a legal metric name: %s", "not enough fields", ...).
absl::StatusOr<telemetry::Observation> DecodeProtoLine(std::string_view line);

// As DecodeProtoLine, but appends the observation to `batch` (timestamp 0) without
// allocating per observation. On error nothing is appended.
absl::Status DecodeProtoLine(std::string_view line, telemetry::ObservationBatch* batch);

// As above, with `timestamp` on the appended observation (the listener's arrival second).
absl::Status DecodeProtoLine(std::string_view line, ts::Ts timestamp,
                             telemetry::ObservationBatch* batch);

// Calls f(line) for every non-empty line of a datagram's text: lines end at a line feed
// or at the end of the text, and the line feed is not part of the line.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    const char* nl =
        static_cast<const char*>(std::memchr(text.data() + start, '\n', text.size() - start));
    const size_t end = nl == nullptr ? text.size() : static_cast<size_t>(nl - text.data());
    if (end > start) f(text.substr(start, end - start));
    start = end + 1;
  }
}

namespace internal {
// Tests only. The one-pass decoder of plain lines alone: false when it leaves the line to
// the full decoder. When it returns true, *out must equal what FullDecodeForTest gives.
bool FastDecodeForTest(std::string_view line, telemetry::Observation* out);
// The full decoder alone.
absl::StatusOr<telemetry::Observation> FullDecodeForTest(std::string_view line);
}  // namespace internal

// ---- Binary sample protocol -------------------------------------------------------------
//
//   message = header record*                  all numbers big-endian
//   header  = length:u16 count:u16 host:u64 timestamp:u32       (16 bytes)
//   record  = value:f64 type:u8 namelen:u8 name:namelen bytes   (10 + namelen bytes)
//
// `length` is the whole message, header included; type is 'c', 'd' or 'g'.

// Decodes one complete message into observations, in record order.
absl::StatusOr<std::vector<telemetry::Observation>> decodeObservationsBin(std::string_view msg);

// As above, appending to `batch`; on error nothing is appended.
absl::Status decodeObservationsBin(std::string_view msg, telemetry::ObservationBatch* batch);

// ---- Stream framing ---------------------------------------------------------------------

// A source of bytes: a stream connection.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Reads at most `n` bytes (n > 0) into `buf` and returns how many (at least 1). The end
  // of the stream is an OutOfRange error whose message is "EOF".
  virtual absl::StatusOr<size_t> Read(char* buf, size_t n) = 0;
};

// The end-of-stream error of StreamReader.
absl::Status EndOfStream();
bool IsEndOfStream(const absl::Status& s);

// Reads one length-prefixed message into the start of `buf` (prefix included) and returns
// its length S; an empty buffer gives 0. A prefix below 3, a message larger than the
// buffer, or a stream that ends or fails inside a message is an error, after which the
// stream cannot be resynchronised. Short reads are continued until the message is whole.
absl::StatusOr<size_t> getBinaryMsg(StreamReader& conn, char* buf, size_t size);

// Appends a binary message for `batch` (one host and one timestamp for all records, taken
// from the arguments) to `out`. Records whose name is longer than 255 bytes are refused,
// as is a message longer than 65,535 bytes. Used by the load generator and tests.
absl::Status EncodeObservationsBin(uint64_t host, uint32_t timestamp,
                                   const std::vector<telemetry::Observation>& observations,
                                   std::string* out);

}  // namespace rz::ingest

#endif  // RZ_INGEST_PROTOCOL_H_
