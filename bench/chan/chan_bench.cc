// Throughput of chan::Queue with batch-sized items: one producer thread hands batches of
// 50 small records to one consumer, as a listener hands observation batches to the
// accumulation loop. Items per second counts records; "batches/s" counts hand-overs.
//
//   build/release/bench/chan/chan_bench
//
// BM_BatchAllocOnly is the same-process baseline: building and freeing the batches
// without a queue. The "/cpus:1" runs pin the process to one processor, as the agent
// does while running, so producer and consumer take turns on it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "platform/cpu.h"

namespace rz {
namespace {

// A record of the size of a decoded observation.
struct Item {
  uint32_t ts;
  uint32_t host;
  uint64_t key_hash;
  double value;
  uint32_t flags;
  char type;
};
static_assert(sizeof(Item) == 32);

constexpr int kBatchSize = 50;
using Batch = std::vector<Item>;

Batch MakeBatch(uint32_t seq) {
  Batch b;
  b.reserve(kBatchSize);
  for (int i = 0; i < kBatchSize; ++i) {
    b.push_back(Item{seq, static_cast<uint32_t>(i), seq * 31u + i, 1.5 * i, 0, 'g'});
  }
  return b;
}

double Consume(const Batch& b) {
  double sum = 0;
  for (const Item& it : b) sum += it.value;
  return sum;
}

// Pins the process to `cpus` processors for the life of the object (0: no change).
class CpuLimit {
 public:
  explicit CpuLimit(int cpus) : active_(cpus > 0) {
    if (active_) ok_ = platform::LimitProcessors(cpus).ok();
  }
  ~CpuLimit() {
    if (active_) (void)platform::LimitProcessors(platform::MachineProcessors());
  }
  bool ok() const { return !active_ || ok_; }

 private:
  bool active_;
  bool ok_ = false;
};

void BM_BatchAllocOnly(benchmark::State& state) {
  uint32_t seq = 0;
  for (auto _ : state) {
    Batch b = MakeBatch(seq++);
    benchmark::DoNotOptimize(Consume(b));
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_BatchAllocOnly)->UseRealTime();

// Args: queue capacity, processors (0: all).
void BM_QueueBatches(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  CpuLimit limit(static_cast<int>(state.range(1)));
  if (!limit.ok()) {
    state.SkipWithError("cannot pin the process");
    return;
  }
  chan::Queue<Batch> q(capacity);
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) q.Send(MakeBatch(static_cast<uint32_t>(i)));
  });
  for (auto _ : state) {
    std::optional<Batch> b = q.Receive();
    benchmark::DoNotOptimize(Consume(*b));
  }
  producer.join();
  state.SetItemsProcessed(state.iterations() * kBatchSize);
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueBatches)
    ->ArgNames({"capacity", "cpus"})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime();

}  // namespace
}  // namespace rz

BENCHMARK_MAIN();
