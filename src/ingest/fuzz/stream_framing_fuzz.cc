// Fuzzes stream framing: the first byte picks how the stream is cut into reads, the rest
// is the stream. Every message returned must match its own length prefix and fit the buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ingest/protocol.h"

namespace {

class ChunkReader : public rz::ingest::StreamReader {
 public:
  ChunkReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return rz::ingest::EndOfStream();
    size_t k = std::min({n, chunk_, data_.size()});
    memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = data[0] == 0 ? 1 : data[0] * 31;
  ChunkReader r(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  std::vector<char> buf(rz::ingest::kBinaryBufferSize);
  for (;;) {
    auto n = rz::ingest::getBinaryMsg(r, buf.data(), buf.size());
    if (!n.ok()) break;
    if (*n < 3 || *n > buf.size()) abort();
    size_t prefix = (static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]);
    if (prefix != *n) abort();
    (void)rz::ingest::decodeObservationsBin(std::string_view(buf.data(), *n));
  }
  return 0;
}
