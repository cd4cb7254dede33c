#include "checkin/prof/internal/contention.h"

#include <execinfo.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "absl/base/internal/cycleclock.h"
#include "absl/hash/hash.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "core/chan.h"

namespace rz::prof::internal {
namespace {

constexpr int kMaxFrames = 32;

struct Stack {
  std::array<void*, kMaxFrames> pcs{};
  int n = 0;
  bool operator==(const Stack& o) const {
    return n == o.n && std::memcmp(pcs.data(), o.pcs.data(), n * sizeof(void*)) == 0;
  }
  template <typename H>
  friend H AbslHashValue(H h, const Stack& s) {
    return H::combine_contiguous(std::move(h), s.pcs.data(), s.n);
  }
};

struct Totals {
  int64_t delay = 0;
  int64_t count = 0;
};

// Samples of one kind, keyed by stack. The recorders call Add from the sampled threads;
// the table's mutex is a std::mutex, so that recording a contended absl::Mutex never
// re-enters the tracer.
class Table {
 public:
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    entries_.clear();
    discarded_ = 0;
  }
  void Add(const Stack& s, int64_t delay) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(s);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxStacks) {
        ++discarded_;
        return;
      }
      it = entries_.emplace(s, Totals{}).first;
    }
    it->second.delay += delay;
    it->second.count += 1;
  }
  std::string Write(double cycles_per_second, int64_t period) const {
    std::string out = "--- contention:\n";
    absl::StrAppendFormat(&out, "cycles/second=%d\n", static_cast<int64_t>(cycles_per_second));
    absl::StrAppendFormat(&out, "sampling period=%d\n", period);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (discarded_ > 0) absl::StrAppendFormat(&out, "discarded samples=%d\n", discarded_);
      for (const auto& [stack, t] : entries_) {
        absl::StrAppendFormat(&out, "%d %d @", t.delay, t.count);
        for (int i = 0; i < stack.n; ++i) absl::StrAppendFormat(&out, " %p", stack.pcs[i]);
        out += "\n";
      }
    }
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    out += text.str();
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Stack, Totals, absl::Hash<Stack>> entries_;
  int64_t discarded_ = 0;
};

Table& BlockTable() {
  static Table& t = *new Table;  // never destroyed: recorders may run during exit
  return t;
}
Table& MutexTable() {
  static Table& t = *new Table;
  return t;
}

std::atomic<int64_t> g_block_rate{0};
std::atomic<int> g_mutex_fraction{0};
std::atomic<int> g_mutex_period{1};  // the fraction of the latest start

// A cheap per-thread pseudo-random source for the sampling decisions.
uint64_t NextRandom() {
  thread_local uint64_t x =
      0x9e3779b97f4a7c15ull ^ reinterpret_cast<uintptr_t>(&x) ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// The caller's stack without the `skip` innermost frames (the recorder's own).
Stack Capture(int skip) {
  void* frames[kMaxFrames + 4];
  int n = backtrace(frames, kMaxFrames + 4);
  Stack s;
  for (int i = skip; i < n && s.n < kMaxFrames; ++i) s.pcs[s.n++] = frames[i];
  return s;
}

void RecordBlockedWait(std::chrono::nanoseconds waited) {
  const int64_t rate = g_block_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  const int64_t d = waited.count() < 0 ? 0 : waited.count();
  if (d < rate && static_cast<int64_t>(NextRandom() % static_cast<uint64_t>(rate)) >= d) return;
  BlockTable().Add(Capture(2), d);
}

void OnContendedRelease(const char* /*msg*/, const void* /*mutex*/, int64_t wait_cycles) {
  const int fraction = g_mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0) return;
  if (fraction > 1 && NextRandom() % static_cast<uint64_t>(fraction) != 0) return;
  MutexTable().Add(Capture(2), wait_cycles);
}

void WarmUnwinder() {
  // The first backtrace() loads the unwinder, which allocates and takes loader locks: do it
  // here rather than inside a waiting or unlocking thread.
  void* warm[2];
  backtrace(warm, 2);
}

}  // namespace

void StartBlockSampling(int64_t rate_ns) {
  WarmUnwinder();
  BlockTable().Clear();
  g_block_rate.store(rate_ns, std::memory_order_relaxed);
  chan::SetBlockRecorder(RecordBlockedWait);
}

void StopBlockSampling() {
  chan::SetBlockRecorder(nullptr);
  g_block_rate.store(0, std::memory_order_relaxed);
}

int64_t BlockRate() { return g_block_rate.load(std::memory_order_relaxed); }

std::string WriteBlockProfile() { return BlockTable().Write(1e9, 1); }

void StartMutexSampling(int fraction) {
  WarmUnwinder();
  // Abseil keeps the first tracer for good; this one does nothing while the fraction is 0.
  static std::once_flag registered;
  std::call_once(registered, [] { absl::RegisterMutexTracer(OnContendedRelease); });
  MutexTable().Clear();
  g_mutex_period.store(fraction, std::memory_order_relaxed);
  g_mutex_fraction.store(fraction, std::memory_order_relaxed);
}

void StopMutexSampling() { g_mutex_fraction.store(0, std::memory_order_relaxed); }

int MutexFraction() { return g_mutex_fraction.load(std::memory_order_relaxed); }

std::string WriteMutexProfile() {
  return MutexTable().Write(absl::base_internal::CycleClock::Frequency(),
                            g_mutex_period.load(std::memory_order_relaxed));
}

}  // namespace rz::prof::internal
