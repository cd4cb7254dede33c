// Save and Load: the saved state is one gzip member holding one CBOR record.
//
//   state     = { "Metrics": keyed(bytes), "Counters": keyed(bytes),
//                 "Derivatives": keyed(bytes), "LastSeen": keyed(uint),
//                 "LastFlushed": keyed(uint), "LastFlush": uint, "SeenDelayed": bool }
//   keyed(v)  = CBOR map whose keys are ObservationKey records and whose values are v
//   key       = { "Host": uint, "Name": text | bytes }
//
// The byte strings are the MarshalBinary forms of ObservationVector (Metrics), Counter
// (Counters) and Deriver (Derivatives). Readers look fields up by name and skip unknown
// ones. docs/accumulator.md describes the format with an example.
#include <cstdint>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "accum/aggregator.h"
#include "core/cbor/cbor.h"
#include "core/gzip/gzip.h"
#include "core/status_macros.h"
#include "core/text.h"

namespace rz::accum {

namespace {

// The CBOR is handed to the compressor in pieces of about this size.
constexpr size_t kPieceBytes = 256 * 1024;

void WriteKey(cbor::Writer& w, telemetry::ObservationKeyRef k) {
  w.Map(2);
  w.Text("Host");
  w.UInt(k.host);
  w.Text("Name");
  w.TextOrBytes(k.name);
}

absl::StatusOr<telemetry::ObservationKey> ReadKey(cbor::Reader& r) {
  telemetry::ObservationKey k;
  RETURN_IF_ERROR(cbor::ReadRecord(r, [&](std::string_view f) -> absl::StatusOr<bool> {
    if (f == "Host") {
      ASSIGN_OR_RETURN(k.host, r.ReadUInt());
      return true;
    }
    if (f == "Name") {
      ASSIGN_OR_RETURN(std::string_view n, r.ReadTextOrBytes());
      k.name.assign(n);
      return true;
    }
    return false;
  }));
  return k;
}

absl::StatusOr<ts::Ts> ReadTs(cbor::Reader& r) {
  ASSIGN_OR_RETURN(uint64_t v, r.ReadUInt());
  if (v > UINT32_MAX) return absl::InvalidArgumentError("timestamp out of range");
  return ts::Ts(static_cast<uint32_t>(v));
}

// Reads the whole compressed state. A sound file is never much larger than what it
// inflates to (stored blocks add 5 bytes in 64 KiB), so more than that is refused before it
// is held in memory.
absl::StatusOr<std::string> ReadPacked(std::istream& in, size_t max_state_bytes) {
  const size_t limit = max_state_bytes / 64 * 65 + 64 * 1024;
  std::string packed;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.bad()) return absl::DataLossError("read error on the state stream");
    packed.append(buf, static_cast<size_t>(in.gcount()));
    if (packed.size() > limit) {
      return absl::ResourceExhaustedError(absl::StrCat("state file larger than ", limit, " bytes"));
    }
  }
  return packed;
}

absl::Status Prefixed(std::string_view field, const absl::Status& s) {
  if (s.ok()) return s;
  return absl::Status(s.code(), absl::StrCat(std::string(field), ": ", s.message()));
}

}  // namespace

struct Aggregator::Decoded {
  EntryMap entries;
  ts::Ts last_flush;
  bool seen_delayed = false;
  bool has_metrics = false;
  bool has_counters = false;
  bool has_derivatives = false;
};

absl::Status Aggregator::Save(std::ostream& out) const {
  gzip::Writer gz([&out](std::string_view piece) -> absl::Status {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return absl::DataLossError("write error on the state stream");
    return absl::OkStatus();
  });
  RETURN_IF_ERROR(gz.Init(gzip::kDefaultCompression));
  std::string buf;
  buf.reserve(kPieceBytes * 2);
  cbor::Writer w(&buf);
  auto pass_on = [&](bool all) -> absl::Status {
    if (!all && buf.size() < kPieceBytes) return absl::OkStatus();
    absl::Status s = gz.Write(buf);
    buf.clear();
    return s;
  };

  size_t n_vectors = 0, n_counters = 0, n_derivers = 0, n_seen = 0, n_flushed = 0;
  for (const auto& [k, e] : entries_) {
    n_vectors += e.has_vector;
    n_counters += e.counter.has_value();
    n_derivers += e.deriver.has_value();
    n_seen += e.has_last_seen;
    n_flushed += e.has_last_flushed;
  }

  w.Map(7);
  w.Text("Metrics");
  w.Map(n_vectors);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Node* node = &entries_.at(i);
    if (!node->second.has_vector) continue;
    WriteKey(w, node->first);
    w.Bytes(VectorOf(*node).MarshalBinary());
    RETURN_IF_ERROR(pass_on(false));
  }
  w.Text("Counters");
  w.Map(n_counters);
  for (const auto& [k, e] : entries_) {
    if (!e.counter) continue;
    WriteKey(w, k);
    w.Bytes(e.counter->MarshalBinary());
    RETURN_IF_ERROR(pass_on(false));
  }
  w.Text("Derivatives");
  w.Map(n_derivers);
  for (const auto& [k, e] : entries_) {
    if (!e.deriver) continue;
    WriteKey(w, k);
    w.Bytes(e.deriver->MarshalBinary());
    RETURN_IF_ERROR(pass_on(false));
  }
  w.Text("LastSeen");
  w.Map(n_seen);
  for (const auto& [k, e] : entries_) {
    if (!e.has_last_seen) continue;
    WriteKey(w, k);
    w.UInt(e.last_seen.seconds());
    RETURN_IF_ERROR(pass_on(false));
  }
  w.Text("LastFlushed");
  w.Map(n_flushed);
  for (const auto& [k, e] : entries_) {
    if (!e.has_last_flushed) continue;
    WriteKey(w, k);
    w.UInt(e.last_flushed.seconds());
    RETURN_IF_ERROR(pass_on(false));
  }
  w.Text("LastFlush");
  w.UInt(last_flush_.seconds());
  w.Text("SeenDelayed");
  w.Bool(seen_delayed_);
  RETURN_IF_ERROR(pass_on(true));
  RETURN_IF_ERROR(gz.Close());
  out.flush();
  if (!out) return absl::DataLossError("write error on the state stream");
  return absl::OkStatus();
}

absl::Status Aggregator::Decode(std::string_view data, Decoded* out) {
  cbor::Reader r(data);
  EntryMap& entries = out->entries;

  // Reads one keyed map, handing each key's entry to `value`, which reads the value (the
  // key is *current meanwhile).
  const telemetry::ObservationKey* current = nullptr;
  auto keyed = [&](auto&& value) -> absl::Status {
    ASSIGN_OR_RETURN(uint64_t n, r.ReadMap());
    for (uint64_t i = 0; i < n; ++i) {
      ASSIGN_OR_RETURN(telemetry::ObservationKey key, ReadKey(r));
      current = &key;
      Entry& e = entries[key];
      RETURN_IF_ERROR(value(e));
    }
    return absl::OkStatus();
  };

  absl::Status s = cbor::ReadRecord(r, [&](std::string_view field) -> absl::StatusOr<bool> {
    if (field == "Metrics") {
      out->has_metrics = true;
      RETURN_IF_ERROR(Prefixed(field, keyed([&](Entry& e) -> absl::Status {
                                 ASSIGN_OR_RETURN(std::string_view b, r.ReadBytes());
                                 telemetry::ObservationVector v;
                                 RETURN_IF_ERROR(v.UnmarshalBinary(b));
                                 SetVector(e, *current, v);
                                 return absl::OkStatus();
                               })));
      return true;
    }
    if (field == "Counters") {
      out->has_counters = true;
      RETURN_IF_ERROR(Prefixed(field, keyed([&](Entry& e) -> absl::Status {
                                 ASSIGN_OR_RETURN(std::string_view b, r.ReadBytes());
                                 timeseries::Counter c;
                                 RETURN_IF_ERROR(c.UnmarshalBinary(b));
                                 e.counter = std::move(c);
                                 return absl::OkStatus();
                               })));
      return true;
    }
    if (field == "Derivatives") {
      out->has_derivatives = true;
      RETURN_IF_ERROR(Prefixed(field, keyed([&](Entry& e) -> absl::Status {
                                 ASSIGN_OR_RETURN(std::string_view b, r.ReadBytes());
                                 timeseries::Deriver d;
                                 RETURN_IF_ERROR(d.UnmarshalBinary(b));
                                 e.deriver = d;
                                 return absl::OkStatus();
                               })));
      return true;
    }
    if (field == "LastSeen") {
      RETURN_IF_ERROR(Prefixed(field, keyed([&](Entry& e) -> absl::Status {
                                 ASSIGN_OR_RETURN(e.last_seen, ReadTs(r));
                                 e.has_last_seen = true;
                                 return absl::OkStatus();
                               })));
      return true;
    }
    if (field == "LastFlushed") {
      RETURN_IF_ERROR(Prefixed(field, keyed([&](Entry& e) -> absl::Status {
                                 ASSIGN_OR_RETURN(e.last_flushed, ReadTs(r));
                                 e.has_last_flushed = true;
                                 return absl::OkStatus();
                               })));
      return true;
    }
    if (field == "LastFlush") {
      ASSIGN_OR_RETURN(out->last_flush, ReadTs(r));
      return true;
    }
    if (field == "SeenDelayed") {
      ASSIGN_OR_RETURN(out->seen_delayed, r.ReadBool());
      return true;
    }
    return false;
  });
  if (s.ok() && !r.done()) s = absl::InvalidArgumentError("trailing bytes after the state");
  if (!s.ok()) {
    return absl::Status(s.code(), absl::StrCat("decoding state: ", s.message()));
  }
  return absl::OkStatus();
}

absl::Status Aggregator::Load(std::istream& in) {
  Decoded d;
  {
    ASSIGN_OR_RETURN(std::string packed, ReadPacked(in, settings_.max_state_bytes));
    ASSIGN_OR_RETURN(std::string raw, gzip::Decompress(packed, settings_.max_state_bytes));
    RETURN_IF_ERROR(Decode(raw, &d));
  }

  // The second the state's age is judged by: its last flush; for a state saved before its
  // first flush (a run stopped in its first minute), its newest second, the latest LastSeen.
  // Such a state without keys keeps 0, which is too old.
  ts::Ts newest = d.last_flush;
  if (newest.seconds() == 0) {
    for (const auto& [key, e] : d.entries) {
      if (e.has_last_seen && e.last_seen > newest) newest = e.last_seen;
    }
  }
  const ts::Ts now = ts::FromTime(load_clock_->Now());
  if (newest > now) {
    return absl::FailedPreconditionError(
        absl::StrCat("LastFlush in the future ",
                     FormatDuration(absl::Seconds(newest.seconds() - now.seconds()))));
  }
  // Here newest <= now, so the difference cannot wrap.
  if (now.seconds() - newest.seconds() > settings_.max_state_age) {
    return absl::FailedPreconditionError(absl::StrCat(
        "LastFlush is too old ", FormatDuration(absl::Seconds(now.seconds() - newest.seconds()))));
  }
  if (!d.has_metrics || !d.has_counters || !d.has_derivatives) {
    return absl::FailedPreconditionError("invalid state");
  }
  // A missing LastFlushed (older files) leaves every key without an entry.
  entries_ = std::move(d.entries);
  last_flush_ = d.last_flush;
  seen_delayed_ = d.seen_delayed;
  return absl::OkStatus();
}

}  // namespace rz::accum
