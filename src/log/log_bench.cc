// Cost of one log line: formatting, the tag and the write through the line lock, with a
// destination that drops the bytes (so the figure excludes the system call), and the cost
// of a line that the level filters out.
#include <benchmark/benchmark.h>

#include <atomic>

#include "log/log.h"

namespace rz::log {
namespace {

class DropDestination : public Destination {
 public:
  absl::Status Write(LogLevel, std::string_view line) override {
    bytes.fetch_add(line.size(), std::memory_order_relaxed);
    return absl::OkStatus();
  }
  static inline std::atomic<size_t> bytes{0};
};

void Setup(const benchmark::State&) {
  SetDestination(std::make_unique<DropDestination>());
  SetLevel(4);
}

void BM_Printf(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    Printf("sender: %s (will retry, %s) [request time: %s]", "i/o timeout", "unit 42 hosts 3",
           FormatDuration(absl::Milliseconds(850 + (i++ & 7))));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Printf)->Setup(Setup)->Threads(1)->Threads(2);

void BM_Println(benchmark::State& state) {
  for (auto _ : state) Println("compressed workunit:", "unit 42 hosts 3 series 1200", 17);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Println)->Setup(Setup);

void BM_PlainLine(benchmark::State& state) {
  rz::Logger& raw = LineLogger();
  for (auto _ : state) raw.Printf("udp listener: %d bytes from %s", 1400, "127.0.0.1:5000");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLine)->Setup(Setup);

void BM_FilteredDebugf(benchmark::State& state) {
  for (auto _ : state) Debugf("observation %s value %d", "a.b", 12);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredDebugf)->Setup(Setup);

}  // namespace
}  // namespace rz::log

BENCHMARK_MAIN();
