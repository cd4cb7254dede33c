// Fuzzes the text line decoder: it must never crash or read past the line, and what it
// accepts must carry a legal name and agree between its two forms.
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
  return 0;
}
