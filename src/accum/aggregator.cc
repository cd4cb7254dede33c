#include "accum/aggregator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "core/text.h"

namespace rz::accum {

namespace {

NopLogger nop_logger;

// At least the smallest positive double: zero, negatives and NaN fail, +Inf passes.
bool AboveZero(double v) { return v >= std::numeric_limits<double>::denorm_min(); }

}  // namespace

Aggregator::Aggregator(Settings settings) : settings_(settings), logger_(&nop_logger) {}

void Aggregator::SetLogger(Logger* logger) { logger_ = logger ? logger : &nop_logger; }

void Aggregator::SetDelayed(std::vector<std::string> prefixes) {
  delayed_prefixes_ = std::move(prefixes);
}

bool Aggregator::IsDelayedMetric(std::string_view name) const {
  for (const std::string& p : delayed_prefixes_) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

uint32_t Aggregator::purgeThreshold(std::string_view name) const {
  return IsDelayedMetric(name) ? settings_.delayed_purge_after : settings_.purge_after;
}

bool Aggregator::Due(const Refusals& r, ts::Ts now) {
  // A clock that went back also allows a line.
  return !r.logged || now >= r.logged->Add(60) || now < *r.logged;
}

bool Aggregator::CountRefusal(Refusals& r, ts::Ts now) {
  ++r.total;
  ++r.unreported;
  return Due(r, now);
}

void Aggregator::Reported(Refusals& r, ts::Ts now) {
  r.unreported = 0;
  r.logged = now;
}

void Aggregator::AddChunk(ts::Ts now, Pending* chunk, size_t n) {
  // Four passes over the chunk, each starting the memory traffic the next one needs, so
  // that the misses of different observations overlap instead of following one another:
  // hash and fetch the index buckets; probe them and fetch the likely nodes; check the
  // keys and fetch the end of each vector's points; then add.
  for (size_t i = 0; i < n; ++i) {
    Pending& o = chunk[i];
    o.hash = KeyHash(o.host, o.name);
    entries_.PrefetchBucket(o.hash);
  }
  for (size_t i = 0; i < n; ++i) {
    Pending& o = chunk[i];
    if (Node* c = entries_.Probe(o.hash)) {
      const char* p = reinterpret_cast<const char*>(c);
      __builtin_prefetch(p);
      __builtin_prefetch(p + 64);
      __builtin_prefetch(p + 128, 1);
      o.node = c;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    Pending& o = chunk[i];
    Node* c = o.node;
    if (c == nullptr) continue;
    if (c->first.host != o.host || c->first.name.view() != o.name) {
      c = entries_.Find(o.host, o.name, o.hash);  // two keys share the tag
      o.node = c;
      if (c == nullptr) continue;
    }
    // Where the next value goes. Past the end of the block at worst: a prefetch never
    // faults.
    __builtin_prefetch(c->second.points.values_end(), 1);
  }
  for (size_t i = 0; i < n; ++i) AddOne(now, chunk[i], chunk[i].node);
}

void Aggregator::AddOne(ts::Ts now, const Pending& o, Node* node) {
  const uint64_t host = o.host;
  const std::string_view name = o.name;
  const double v = o.value;
  const uint8_t type = o.type;
  const ts::Ts t = o.t;
  // Infinity and not-a-number are no measurement: summed into a counter they would end its
  // rates for good, and in a work unit they would make its JSON unwritable.
  if (!std::isfinite(v)) return;
  // Binary senders stamp their own samples. One far ahead of this clock would make every
  // real-time observation of its key stale once its interval is flushed (and, through the
  // saved state, after a restart too), so it is refused.
  if (uint64_t{t.seconds()} > uint64_t{now.seconds()} + settings_.interval) {
    if (!future_logged_ || now >= future_logged_->Add(settings_.interval) ||
        now < *future_logged_) {
      logger_->Printf("metric %s is in the future (ts=%d, now=%d), skipping aggregation",
                      EscapeNonPrintable(name), t.seconds(), now.seconds());
      future_logged_ = now;
    }
    return;
  }

  // The mirror for the past: older than any second a delayed metric can still deliver
  // (docs/ingest.md). Such a second would cost the next snapshot one pass of its own.
  if (uint64_t{t.seconds()} + OldestAge() < uint64_t{now.seconds()}) {
    if (CountRefusal(refused_old_, now)) {
      logger_->Warnf(
          "metric %s is too old (ts=%d, now=%d, oldest kept=%d), skipping aggregation; %d "
          "observations refused since the last report",
          EscapeNonPrintable(name), t.seconds(), now.seconds(), now.seconds() - OldestAge(),
          refused_old_.unreported);
      Reported(refused_old_, now);
    }
    return;
  }

  // A key first met earlier in the same chunk has no node yet; this finds or makes it,
  // unless the table is at its bound.
  if (node == nullptr) {
    if (entries_.size() < settings_.max_keys) {
      node = entries_.FindOrInsert(host, name, o.hash).first;
    } else if ((node = entries_.Find(host, name, o.hash)) == nullptr) {
      if (CountRefusal(refused_keys_, now)) {
        logger_->Warnf(
            "metric %s of host %d is a new key beyond the bound of %d keys, skipping "
            "aggregation; %d new keys refused since the last report",
            EscapeNonPrintable(name), host, settings_.max_keys, refused_keys_.unreported);
        Reported(refused_keys_, now);
      }
      return;
    }
  }
  Entry& e = node->second;
  e.last_seen = now;
  e.has_last_seen = true;

  const ts::Ts flushed = e.has_last_flushed ? e.last_flushed : ts::Ts();
  if (t < flushed) {
    if (!stale_logged_) {
      logger_->Printf("metric %s is stale (ts=%d, lastFlush=%d), skipping aggregation",
                      EscapeNonPrintable(name), t.seconds(), flushed.seconds());
      stale_logged_ = true;
    }
    return;
  }

  if (!e.has_vector) {
    e.type = type;
    e.vector_key.reset();
    e.points.clear();
    e.has_vector = true;
    switch (type) {
      case telemetry::kCounter:
      case telemetry::kTimer:
        e.counter.emplace();
        e.counter->Add(0, t.Sub(1));
        break;
      case telemetry::kDerive:
        e.deriver.emplace();
        e.deriver->Add(v, t);
        return;  // the first reading yields no point
      default:
        break;
    }
  }

  switch (type) {
    case telemetry::kCounter:
    case telemetry::kTimer:
      e.points.Sum(t, v);
      break;
    case telemetry::kDerive: {
      // A key created as another type has no deriver: the reading is skipped.
      if (!e.deriver || e.points.Contains(t)) return;
      double rate = e.deriver->Add(v, t);
      if (AboveZero(rate)) e.points.Put(t, rate);
      break;
    }
    default:
      if (AboveZero(v) && !e.points.Contains(t)) e.points.Put(t, v);
      break;
  }
}

std::vector<telemetry::ObservationMatrix> Aggregator::Snapshot(ts::Ts a) {
  const uint32_t interval = settings_.interval;
  std::vector<telemetry::ObservationMatrix> result;

  const bool flush = last_flush_ != ts::Ts() ? last_flush_.Floor(interval) < a.Floor(interval)
                                             : a.seconds() % interval == 0;
  if (!flush) {
    logger_->Printf("flushed %d observation intervals", 0);
    return result;
  }
  logger_->Printf("flushing observations at timestamp %d with LastFlush %d", a.seconds(),
                  last_flush_.seconds());
  seen_delayed_ = false;

  bool more = true;
  while (more) {
    telemetry::ObservationMatrix matrix = telemetry::NewObservationMatrix();
    more = false;
    size_t consumed = 0;
    for (auto& [key, e] : entries_) {
      if (!e.has_vector) continue;
      DensePoints& points = e.points;
      const size_t n = points.size();
      if (n == 0) continue;
      timeseries::Counter* ctr = e.counter ? &*e.counter : nullptr;
      const ts::Ts cur = points.front().timestamp.Floor(interval);
      if (cur == a) continue;  // its oldest interval starts now and is still running
      if (IsDelayedMetric(key.name)) {
        seen_delayed_ = true;
        const ts::Ts seen = e.has_last_seen ? e.last_seen : ts::Ts();
        const bool ready = points.back().timestamp >= cur.Add(interval - 1) ||
                           a >= seen.Add(settings_.delayed_wait);
        if (!ready) continue;
      }

      // The interval's points of this key go into the matrix at once, in a list of their
      // own, sized for one point a second.
      std::vector<telemetry::DataPoint> out;
      out.reserve(std::min<size_t>(n, interval));
      size_t j = 0;
      for (auto p = points.begin(); j < n; ++j, ++p) {
        const ts::Ts t = p.time();
        // Inside [cur, cur + interval), that is Floor(t) == cur, without a division.
        if (t.seconds() - cur.seconds() >= interval) {
          if (j + 1 < n && t.Floor(interval) < a) {
            // A later complete interval is waiting: run another pass.
            if (!more) {
              logger_->Printf(
                  "more metrics remain for host=%d, %s: ix=%d,len=%d (currentInterval=%d, "
                  "startTs=%d)",
                  key.host, EscapeNonPrintable(key.name.view()), j, n - 1, cur.seconds(),
                  t.seconds());
            }
            more = true;
          }
          break;
        }
        double v = p.value();
        if (ctr != nullptr) {
          // Re-base the counter's deriver when the previous second is not in its history.
          if (ctr->CurrentTs() != t.Sub(1)) ctr->Derivative(t.Sub(1));
          ctr->Add(v, t);
          if (std::isfinite(ctr->Value())) {
            v = ctr->Derivative(t);
          } else {
            // The total overflowed: start again, as a new key does, with a history that
            // ends at this second. The next second's increments give the next rate.
            *ctr = timeseries::Counter();
            ctr->Add(0, t);
            v = 0;
          }
        }
        if (AboveZero(v)) out.push_back(telemetry::DataPoint{v, t});
      }
      matrix.AddPoints(e.vector_key ? telemetry::ObservationKeyRef(*e.vector_key)
                                    : telemetry::ObservationKeyRef(key),
                       e.type, std::move(out));
      points.EraseFront(j);
      // Room for one more interval and a few seconds, no more. The list grows by doubling,
      // and the cut comes a few seconds into the next interval, so a key with a point every
      // second would otherwise keep room for 128 points where 70 do; with many keys that
      // excess is most of the accumulator.
      points.TrimTo(interval + 8);
      e.last_flushed = cur.Add(interval);
      e.has_last_flushed = true;
      consumed = std::max(consumed, j);
    }
    if (consumed >= 1) result.push_back(std::move(matrix));
  }

  // Purge the keys that have gone quiet.
  for (size_t i = 0; i < entries_.size();) {
    const Node& node = entries_.at(i);
    const Entry& e = node.second;
    if (e.has_last_seen && e.last_seen < a.Sub(purgeThreshold(node.first.name))) {
      entries_.EraseAt(i);  // the last node moves to i: look at i again
    } else {
      ++i;
    }
  }

  // Refusals since the last line, once that line is a minute old.
  if (refused_old_.unreported > 0 && Due(refused_old_, a)) {
    logger_->Warnf("%d observations older than %d seconds refused since the last report",
                   refused_old_.unreported, OldestAge());
    Reported(refused_old_, a);
  }
  if (refused_keys_.unreported > 0 && Due(refused_keys_, a)) {
    logger_->Warnf("%d new keys refused since the last report (bound of %d keys)",
                   refused_keys_.unreported, settings_.max_keys);
    Reported(refused_keys_, a);
  }

  last_flush_ = a;
  logger_->Printf("flushed %d observation intervals", result.size());
  return result;
}

size_t Aggregator::size() const {
  size_t n = 0;
  for (const auto& [k, e] : entries_) n += e.has_vector;
  return n;
}

const Aggregator::Entry* Aggregator::Find(telemetry::ObservationKeyRef key) const {
  const Node* n = entries_.Find(key);
  return n == nullptr ? nullptr : &n->second;
}

telemetry::ObservationVector Aggregator::VectorOf(const Node& node) {
  const Entry& e = node.second;
  const telemetry::ObservationKeyRef key = e.vector_key
                                               ? telemetry::ObservationKeyRef(*e.vector_key)
                                               : telemetry::ObservationKeyRef(node.first);
  telemetry::ObservationVector v(key.host, std::string(key.name), e.type);
  std::vector<telemetry::DataPoint>& points = v.GetPoints();
  points.reserve(e.points.size());
  for (const telemetry::DataPoint p : e.points) points.push_back(p);
  return v;
}

void Aggregator::SetVector(Entry& e, const telemetry::ObservationKey& key,
                           const telemetry::ObservationVector& v) {
  e.type = v.type;
  e.vector_key.reset();
  if (v.host != key.host || v.name != key.name) {
    e.vector_key =
        std::make_unique<telemetry::ObservationKey>(telemetry::ObservationKey{v.host, v.name});
  }
  e.points.clear();
  e.points.Reserve(v.GetPoints().size());
  for (const telemetry::DataPoint p : v.GetPoints()) e.points.Append(p.timestamp, p.value);
  e.has_vector = true;
}

std::unique_ptr<const telemetry::ObservationVector> Aggregator::Vector(
    telemetry::ObservationKeyRef key) const {
  const Node* n = entries_.Find(key);
  if (n == nullptr || !n->second.has_vector) return nullptr;
  return std::make_unique<const telemetry::ObservationVector>(VectorOf(*n));
}

size_t Aggregator::PointCapacity(telemetry::ObservationKeyRef key) const {
  const Entry* e = Find(key);
  return e && e->has_vector ? e->points.capacity() : 0;
}

std::optional<ts::Ts> Aggregator::LastSeen(telemetry::ObservationKeyRef key) const {
  const Entry* e = Find(key);
  if (e && e->has_last_seen) return e->last_seen;
  return std::nullopt;
}

std::optional<ts::Ts> Aggregator::LastFlushed(telemetry::ObservationKeyRef key) const {
  const Entry* e = Find(key);
  if (e && e->has_last_flushed) return e->last_flushed;
  return std::nullopt;
}

const timeseries::Counter* Aggregator::GetCounter(telemetry::ObservationKeyRef key) const {
  const Entry* e = Find(key);
  return e && e->counter ? &*e->counter : nullptr;
}

const timeseries::Deriver* Aggregator::GetDeriver(telemetry::ObservationKeyRef key) const {
  const Entry* e = Find(key);
  return e && e->deriver ? &*e->deriver : nullptr;
}

}  // namespace rz::accum
