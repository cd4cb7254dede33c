// Fuzzes the text line decoder: it must never crash or read past the line, what it
// accepts must carry a legal name and agree between its two forms, and the one-pass reader
// of plain lines must agree with the full decoder on every line it takes.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/telemetry/telemetry.h"
#include "ingest/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto o = rz::ingest::DecodeProtoLine(line);
  rz::telemetry::ObservationBatch batch;
  absl::Status s = rz::ingest::DecodeProtoLine(line, &batch);
  if (o.ok() != s.ok()) abort();
  if (o.ok()) {
    if (!rz::telemetry::ValidMetricName(o->name)) abort();
    if (batch.size() != 1 || batch[0].name != o->name) abort();
  } else if (!batch.empty() || o.status().message() != s.message()) {
    abort();
  }
  rz::telemetry::Observation fast;
  if (rz::ingest::internal::FastDecodeForTest(line, &fast)) {
    auto full = rz::ingest::internal::FullDecodeForTest(line);
    if (!full.ok() || !(fast == *full) ||
        std::bit_cast<uint64_t>(fast.value) != std::bit_cast<uint64_t>(full->value)) {
      abort();
    }
  }
  return 0;
}
