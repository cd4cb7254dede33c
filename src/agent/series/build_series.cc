#include "agent/series/build_series.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "log/log.h"
#include "platform/memory.h"

namespace rz::series {

namespace {

using Points = std::vector<telemetry::DataPoint>;
// A consumed matrix's list frees a block that the series built from it takes back.
static_assert(sizeof(MetricPoint) == sizeof(telemetry::DataPoint));

// How many series ahead the point lists and names are fetched into the cache: each series
// reads a list of its own, scattered over the heap.
constexpr size_t kAhead = 4;

// One series to build, before its points are copied: what sorting needs, inline. `Source`
// is the matrix's point list, const unless the matrix is being consumed. The name is a copy
// in one buffer shared by all picks (`Names`): names that tie on their first 16 bytes, as
// names with a long common stem do, are then compared in the cache, not wherever the heap
// put each key.
template <typename Source>
struct Pick {
  uint64_t host;
  uint64_t prefix[2];  // the name's first 16 bytes, big-endian, zero-padded
  uint32_t start_ts;
  uint32_t name_size;
  size_t name_at;  // in the shared buffer
  Source* points;
};

// The large scratch arrays of a build are sorted and read in sorted order: on huge pages,
// which also spares a page fault per 4 KiB on the first touch.
template <typename T>
using Scratch = std::vector<T, platform::HugePageAllocator<T>>;

// The names of all picks, one after another.
class Names {
 public:
  explicit Names(size_t keys) { bytes_.reserve(keys * 32); }
  size_t Add(std::string_view name) {
    const size_t at = bytes_.size();
    bytes_.append(name);
    return at;
  }
  template <typename Source>
  std::string_view Of(const Pick<Source>& p) const {
    return {bytes_.data() + p.name_at, p.name_size};
  }

 private:
  std::basic_string<char, std::char_traits<char>, platform::HugePageAllocator<char>> bytes_;
};

template <typename Source>
void SetPrefix(Pick<Source>& p, std::string_view name) {
  char b[16] = {};
  std::memcpy(b, name.data(), std::min<size_t>(16, name.size()));
  for (int w = 0; w < 2; ++w) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[w * 8 + i]);
    p.prefix[w] = v;
  }
}

// Host, then name byte by byte, then StartTs. Zero-padded prefixes order like the names
// except that "a" and "a\0" tie on them; the full comparison settles ties.
template <typename Source>
bool Before(const Pick<Source>& a, const Pick<Source>& b, const Names& names) {
  if (a.host != b.host) return a.host < b.host;
  if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
  if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
  const std::string_view an = names.Of(a), bn = names.Of(b);
  if (an != bn) return an < bn;
  return a.start_ts < b.start_ts;
}

// Builds the payloads of `matrix`. A const matrix is only read, and the points of each
// payload go to one arena. A non-const matrix is consumed: its lists are moved out and the
// matrix emptied before anything is built; each series' points go to a heap block the size
// of the matrix's list, and that list is freed as soon as it is copied, so that the next
// series takes the block just freed (the allocator's per-thread cache hands back a block of
// the same size) and the points never need fresh memory.
template <typename Matrix>
std::vector<Payload> Build(Matrix& matrix, int max_query_metrics, const QueryTree& tree) {
  constexpr bool kConsume = !std::is_const_v<Matrix>;
  using Source = std::conditional_t<kConsume, Points, const Points>;
  // The series are chosen and ordered first, as small records pointing into the matrix;
  // then each is built once, in its place in its payload, so nothing is moved or sorted
  // with its points.
  Scratch<Pick<Source>> picks;
  Names names(matrix.size());
  const auto pick = [&picks, &names](const telemetry::ObservationKey& key, Source& points) {
    if (points.empty()) {
      log::Debugln("zero-length vector arrived for", key.name, "at host", key.host);
      return;
    }
    const uint32_t t0 = points.front().timestamp.seconds();
    Pick<Source> p{
        key.host, {}, t0 - t0 % 60, static_cast<uint32_t>(key.name.size()), names.Add(key.name),
        &points};
    SetPrefix(p, key.name);
    picks.push_back(p);
  };
  std::vector<telemetry::ObservationKey> top;
  if (max_query_metrics > 0) {
    Points none;
    top = FilterTop(matrix, tree, max_query_metrics);
    picks.reserve(top.size());
    for (const telemetry::ObservationKey& key : top) {
      Source* points = matrix.FindPoints(key);
      pick(key, points != nullptr ? *points : none);
    }
  } else {
    // The keys and lists first, in the map's order; then each series' first point and
    // name, which live elsewhere on the heap, fetched a few series ahead.
    std::vector<std::pair<const telemetry::ObservationKey*, Source*>> all;
    all.reserve(matrix.size());
    matrix.ForEachVector([&all](const telemetry::ObservationKey& key, Source& points) {
      all.emplace_back(&key, &points);
    });
    picks.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      if (i + 2 * kAhead < all.size()) __builtin_prefetch(all[i + 2 * kAhead].first);
      if (i + kAhead < all.size()) {
        __builtin_prefetch(all[i + kAhead].first->name.data());
        __builtin_prefetch(all[i + kAhead].second->data());
      }
      pick(*all[i].first, *all[i].second);
    }
  }
  // A consumed matrix is of no more use once its lists are moved out: its keys, names and
  // types go now, before the series and their names are made, rather than after.
  Scratch<Points> lists;
  if constexpr (kConsume) {
    lists.reserve(picks.size());  // no reallocation: the picks point into it
    for (Pick<Source>& p : picks) {
      lists.push_back(std::move(*p.points));
      p.points = &lists.back();
    }
    matrix = Matrix();
  }
  // Hosts in ascending order, each host's series by name, then StartTs.
  std::sort(picks.begin(), picks.end(),
            [&names](const Pick<Source>& a, const Pick<Source>& b) { return Before(a, b, names); });

  std::vector<Payload> payloads;
  // The point lists of the payload being filled: one arena each, sized for the series that
  // will go there (each list reserved for at least 60 points).
  std::shared_ptr<PointArena> arena;
  const auto new_arena = [&](size_t from, int64_t limit) {
    if (kConsume) return;
    size_t bytes = 0;
    for (size_t i = from; i < picks.size() && static_cast<int64_t>(i - from) < limit; ++i) {
      bytes += ((std::max<size_t>(60, picks[i].points->size()) * sizeof(MetricPoint)) + 15) &
               ~size_t{15};
    }
    arena = std::make_shared<PointArena>(bytes);
  };
  int64_t room = 0;
  for (size_t next = 0; next < picks.size();) {
    const uint64_t host = picks[next].host;
    size_t host_end = next;
    while (host_end < picks.size() && picks[host_end].host == host) ++host_end;
    while (next < host_end) {
      if (room == 0) {
        // A limit below 1 would never make room; the sender keeps it at 7500 or more.
        room = std::max<int64_t>(1, maxMetricsPerPayload.load());
        payloads.emplace_back();
        new_arena(next, room);
      }
      const size_t left = host_end - next;
      const size_t take = std::min<size_t>(left, static_cast<size_t>(room));
      HostMetrics& hm = payloads.back().emplace_back(HostMetrics{host, {}});
      hm.metrics.resize(take);
      for (size_t i = 0; i < take; ++i) {
        if (next + i + 2 * kAhead < picks.size()) {
          __builtin_prefetch(picks[next + i + 2 * kAhead].points);
        }
        if (next + i + kAhead < picks.size()) {
          __builtin_prefetch(picks[next + i + kAhead].points->data());
        }
        const Pick<Source>& p = picks[next + i];
        MetricSeries& s = hm.metrics[i];
        s.name.assign(names.Of(p));
        s.start_ts = p.start_ts;
        if constexpr (kConsume) {
          // The size of the block that the matrix's list frees below: the next series
          // takes it back.
          s.points.reserve(p.points->capacity());
        } else {
          s.points = PointList(PointAllocator<MetricPoint>(arena));
          s.points.reserve(std::max<size_t>(60, p.points->size()));
        }
        for (const telemetry::DataPoint& d : *p.points) {
          // Only finite values above 0: the JSON writer refuses infinity, and one refused
          // value would cost the whole work unit.
          if (d.value > 0 && std::isfinite(d.value)) {
            s.points.push_back({d.timestamp.seconds() - p.start_ts, d.value});
          }
        }
        if constexpr (kConsume) Points().swap(*p.points);
      }
      next += take;
      room = static_cast<size_t>(room) < left ? 0 : room - static_cast<int64_t>(take);
    }
  }
  return payloads;
}

}  // namespace

std::vector<Payload> buildSeries(const telemetry::ObservationMatrix& matrix, int max_query_metrics,
                                 const QueryTree& tree) {
  return Build(matrix, max_query_metrics, tree);
}

std::vector<Payload> buildSeries(telemetry::ObservationMatrix&& matrix, int max_query_metrics,
                                 const QueryTree& tree) {
  std::vector<Payload> payloads = Build(matrix, max_query_metrics, tree);
  matrix = telemetry::ObservationMatrix();
  return payloads;
}

}  // namespace rz::series
