// Fuzzes the binary sample decoder. An accepted message must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto obs = rz::ingest::decodeObservationsBin(msg);
  if (!obs.ok()) return 0;
  if (obs->empty()) abort();
  std::string again;
  if (!rz::ingest::EncodeObservationsBin((*obs)[0].host, (*obs)[0].timestamp.seconds(), *obs,
                                         &again)
           .ok() ||
      again != msg) {
    abort();
  }
  return 0;
}
