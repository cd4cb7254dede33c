// Ingest benchmarks: decoding cost per text line and per binary record, and the end-to-end
// throughput of the UDP text listener (receive, decode, queue) fed by the load generator
// over loopback.
//
//   build/<dir>/bench/ingest/ingest_bench
//   build/<dir>/bench/ingest/ingest_bench --benchmark_filter=Listener
//
// Budgets: at most 40 ns per typical text line (BM_DecodeProtoLine, beside its baseline
// BM_DecodeBaselineSplitAndFromChars); the listener on one pinned core sustains
// 4 million observations per second at 50 lines per datagram with no loss (the
// BM_ListenerThroughput/4000000 row: lost must be 0), at a CPU cost per observation read
// against BM_ListenerBaselineBareReceiver/4000000 (recvmmsg and a line count only).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "core/telemetry/batch.h"
#include "ingest/protocol.h"
#include "ingest/server.h"
#include "tools/loadgen/loadgen.h"

namespace rz::ingest {
namespace {

// Nanoseconds per item, for `items` processed over the benchmark's time.
benchmark::Counter NsEach(double items) {
  return benchmark::Counter(items, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                            benchmark::Counter::kIs1000);
}

const std::vector<std::string>& TypicalLines() {
  static const auto* lines = new std::vector<std::string>{
      "42 agents.hv_aggregator.beacon 1 g",
      "42 mysql.queries.select 17 c",
      "7 api.request.latency 250ms t",
      "disk.sda.read_bytes 123456789 d",
      "42 cpu.user 3 c @0.5",
      "net.eth0.rx.packets 98765.25 g",
  };
  return *lines;
}

// The listener's form: observations appended to a batch, no allocation per line.
void BM_DecodeProtoLine(benchmark::State& state) {
  const auto& lines = TypicalLines();
  telemetry::ObservationBatch batch;
  batch.reserve(lines.size(), 1024);
  for (auto _ : state) {
    batch.clear();
    for (const std::string& l : lines) {
      absl::Status s = DecodeProtoLine(l, &batch);
      benchmark::DoNotOptimize(s);
    }
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * lines.size());
  state.counters["ns_per_line"] = NsEach(static_cast<double>(state.iterations() * lines.size()));
}
BENCHMARK(BM_DecodeProtoLine);

// The baseline beside BM_DecodeProtoLine: the least any decoder of these lines does. The
// fields are found with memchr and the value read with from_chars; no check, no batch.
// Compare the ratio DecodeProtoLine / baseline across machines, not the nanoseconds.
void BM_DecodeBaselineSplitAndFromChars(benchmark::State& state) {
  const auto& lines = TypicalLines();
  for (auto _ : state) {
    for (const std::string& l : lines) {
      const char* p = l.data();
      const char* e = p + l.size();
      const char* fields[6];
      int n = 0;
      while (p < e && n < 6) {
        fields[n++] = p;
        const void* sp = std::memchr(p, ' ', static_cast<size_t>(e - p));
        p = sp == nullptr ? e : static_cast<const char*>(sp) + 1;
      }
      double v = 0;
      const char* value = fields[n > 3 ? 2 : 1];
      std::from_chars(value, e, v);
      benchmark::DoNotOptimize(v);
      benchmark::DoNotOptimize(fields);
    }
  }
  state.SetItemsProcessed(state.iterations() * lines.size());
  state.counters["ns_per_line"] = NsEach(static_cast<double>(state.iterations() * lines.size()));
}
BENCHMARK(BM_DecodeBaselineSplitAndFromChars);

// The load generator's traffic as the text listener sees it: 10,000 distinct metrics
// "100 loadgen.metricN V c|g", 50 lines per datagram, 16 datagrams per receive call,
// split at newlines and appended to one batch per call as the listener does. Unlike the
// six lines above, names, values and types vary from line to line as in a real run, so
// the branch predictor cannot learn the whole input.
const std::vector<std::string>& LoadgenDatagrams() {
  static const auto* datagrams = [] {
    auto* out = new std::vector<std::string>;
    std::string d;
    for (int m = 0; m < 10000; ++m) {
      absl::StrAppend(&d, 100, " loadgen.metric", m, " ", (m % 1000) + 0.5, " ",
                      m % 2 == 0 ? "c" : "g", "\n");
      if (m % 50 == 49) out->push_back(std::move(d)), d.clear();
    }
    return out;
  }();
  return *datagrams;
}

void BM_DecodeLoadgenDatagrams(benchmark::State& state) {
  const auto& datagrams = LoadgenDatagrams();
  constexpr size_t kPerCall = 16;
  telemetry::ObservationBatch batch;
  size_t lines = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < datagrams.size(); ++i) {
      const std::string& data = datagrams[i];
      if (i % kPerCall == 0) {
        batch = telemetry::ObservationBatch();
        batch.reserve(data.size() / 16 + 1, data.size());
      }
      ForEachLine(data, [&](std::string_view line) {
        absl::Status s = DecodeProtoLine(line, ts::Ts(), &batch);
        benchmark::DoNotOptimize(s);
        ++lines;
      });
      benchmark::DoNotOptimize(batch);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.counters["ns_per_line"] = NsEach(static_cast<double>(lines));
}
BENCHMARK(BM_DecodeLoadgenDatagrams);

// Its baseline: the same split, fields found with memchr, the value read with from_chars.
void BM_DecodeLoadgenBaselineSplitAndFromChars(benchmark::State& state) {
  const auto& datagrams = LoadgenDatagrams();
  size_t lines = 0;
  for (auto _ : state) {
    for (const std::string& data : datagrams) {
      const char* p = data.data();
      const char* const e = p + data.size();
      while (p < e) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
        const char* le = nl == nullptr ? e : nl;
        const char* fields[6];
        int n = 0;
        const char* q = p;
        while (q < le && n < 6) {
          fields[n++] = q;
          const void* sp = std::memchr(q, ' ', static_cast<size_t>(le - q));
          q = sp == nullptr ? le : static_cast<const char*>(sp) + 1;
        }
        double v = 0;
        std::from_chars(fields[n > 3 ? 2 : 1], le, v);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(fields);
        ++lines;
        p = le + 1;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.counters["ns_per_line"] = NsEach(static_cast<double>(lines));
}
BENCHMARK(BM_DecodeLoadgenBaselineSplitAndFromChars);

// The value form, which copies the name into an Observation.
void BM_DecodeProtoLineObservation(benchmark::State& state) {
  const auto& lines = TypicalLines();
  for (auto _ : state) {
    for (const std::string& l : lines) benchmark::DoNotOptimize(DecodeProtoLine(l));
  }
  state.SetItemsProcessed(state.iterations() * lines.size());
  state.counters["ns_per_line"] = NsEach(static_cast<double>(state.iterations() * lines.size()));
}
BENCHMARK(BM_DecodeProtoLineObservation);

void BM_DecodeObservationsBin(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  std::vector<telemetry::Observation> obs;
  for (int i = 0; i < records; ++i) {
    obs.push_back({0, "agents.sample.metric" + std::to_string(i), i * 1.5, 'g'});
  }
  std::string msg;
  if (!EncodeObservationsBin(42, 1700000000, obs, &msg).ok()) {
    state.SkipWithError("encode");
    return;
  }
  telemetry::ObservationBatch batch;
  for (auto _ : state) {
    batch = telemetry::ObservationBatch();  // as the listener: a fresh batch per message
    absl::Status s = decodeObservationsBin(msg, &batch);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.counters["ns_per_record"] = NsEach(static_cast<double>(state.iterations() * records));
}
BENCHMARK(BM_DecodeObservationsBin)->Arg(1)->Arg(50);

// Pins the calling thread to one CPU. (platform::LimitProcessors pins the whole process,
// which here would put the sender and the consumer on the listener's core.)
bool PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Gives the calling thread real-time priority where allowed (root), so that the
// measurement is of the listener on its core and not of whatever else the machine runs.
bool RealTime(int priority) {
  sched_param p{};
  p.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int OtherCpu(int cpu) {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 1 ? (cpu + 1) % n : cpu;
}

// One run of a few seconds: loadgen sends text lines (50 per datagram, 1000 metrics) at
// the given rate to a listener pinned to CPU 0; a consumer drains the queue. The sender
// and the consumer share the other CPU. All three run at real-time priority where allowed
// (realtime=1), since a shared build machine otherwise measures its own load. Reports what
// was sent and received per second, the loss, and the listener's CPU time per observation.
// (Unpaced sending is not offered: at real-time priority it would starve the consumer.)
// Sends loadgen's text traffic (50 lines per datagram, 1000 metrics, 3 s) at `rate` from the
// other CPU, then waits until `received` stops growing: the receiver has drained its socket.
absl::StatusOr<loadgen::Result> SendAndDrain(const std::string& address, double rate,
                                             const std::atomic<uint64_t>& received,
                                             std::atomic<bool>& rt) {
  loadgen::Options o;
  o.address = address;
  o.rate = rate;
  o.per_datagram = 50;
  o.metrics = 1000;
  o.types = "cdg";
  o.duration = absl::Seconds(3);
  absl::StatusOr<loadgen::Result> sent;
  std::thread sender([&] {
    PinToCpu(OtherCpu(0));
    if (!RealTime(10)) rt = false;
    sent = loadgen::Run(o);
  });
  sender.join();
  uint64_t last = ~uint64_t{0};
  while (received.load() != last) {
    last = received.load();
    absl::SleepFor(absl::Milliseconds(200));
  }
  return sent;
}

void BM_ListenerThroughput(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  for (auto _ : state) {
    auto server = UDPServer("udp4", "127.0.0.1:0");
    if (!server.ok() || !(*server)->SetReadBufferSize(32 << 20).ok()) {
      state.SkipWithError("listener set-up failed");
      return;
    }
    BatchQueue queue(1024);
    std::atomic<uint64_t> received{0};
    NopLogger log;
    double listener_cpu_s = 0;
    std::atomic<bool> rt{true};
    std::thread listener([&] {
      PinToCpu(0);
      if (!RealTime(20)) rt = false;
      double start = ThreadCpuSeconds();
      (*server)->ReceiveMessages(queue, &log).IgnoreError();
      listener_cpu_s = ThreadCpuSeconds() - start;
    });
    std::thread consumer([&] {
      PinToCpu(OtherCpu(0));
      if (!RealTime(20)) rt = false;  // above the sender, which would starve it
      while (auto b = queue.Receive()) received.fetch_add(b->size(), std::memory_order_relaxed);
    });

    absl::StatusOr<loadgen::Result> sent = SendAndDrain((*server)->Addr(), rate, received, rt);
    (*server)->Close().IgnoreError();
    listener.join();
    queue.Close();
    consumer.join();
    if (!sent.ok()) {
      state.SkipWithError("loadgen failed");
      return;
    }
    double secs = absl::ToDoubleSeconds(sent->elapsed);
    state.counters["realtime"] = rt.load() ? 1 : 0;
    state.counters["sent_per_s"] = sent->observations / secs;
    state.counters["received_per_s"] = received.load() / secs;
    state.counters["lost"] = static_cast<double>(sent->observations - received.load());
    // What one core could sustain: observations per second of listener CPU time (robust
    // against other load on the machine, which the rates above are not).
    state.counters["listener_cpu_ns_per_obs"] =
        listener_cpu_s * 1e9 / std::max<double>(1, received.load());
    state.counters["capacity_per_core"] = received.load() / std::max(1e-9, listener_cpu_s);
    state.counters["loss_pct"] =
        100.0 * (sent->observations - received.load()) / std::max<double>(1, sent->observations);
  }
}
BENCHMARK(BM_ListenerThroughput)
    ->Arg(4000000)
    ->Arg(6000000)
    ->Arg(8000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The baseline beside BM_ListenerThroughput, on the same traffic and the same cores: a bare
// receiver that reads with recvmmsg (16 datagrams per call, as the listener) and counts the
// lines with memchr; no decoding, no batch, no queue. listener_cpu_ns_per_obs of the two
// rows gives the ratio listener / bare receiver, which holds across machines.
void BM_ListenerBaselineBareReceiver(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 32 << 20;
    socklen_t len = sizeof sin;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      state.SkipWithError("socket set-up failed");
      return;
    }
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    double cpu_s = 0;
    std::atomic<bool> rt{true};
    std::thread receiver([&] {
      PinToCpu(0);
      if (!RealTime(20)) rt = false;
      const double start = ThreadCpuSeconds();
      constexpr int kBatch = 16;
      std::vector<char> buf(kBatch * kTextBufferSize);
      iovec iov[kBatch];
      mmsghdr msgs[kBatch];
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = iovec{buf.data() + i * kTextBufferSize, kTextBufferSize};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stop.load(std::memory_order_acquire)) {
        int got = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
        uint64_t lines = 0;
        for (int i = 0; i < got; ++i) {
          const char* p = buf.data() + i * kTextBufferSize;
          const char* e = p + msgs[i].msg_len;
          while (p < e) {
            const void* nl = std::memchr(p, '\n', static_cast<size_t>(e - p));
            ++lines;
            p = nl == nullptr ? e : static_cast<const char*>(nl) + 1;
          }
        }
        received.fetch_add(lines, std::memory_order_relaxed);
      }
      cpu_s = ThreadCpuSeconds() - start;
    });

    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
    absl::StatusOr<loadgen::Result> sent = SendAndDrain(
        std::string(host) + ":" + std::to_string(ntohs(sin.sin_port)), rate, received, rt);
    stop.store(true, std::memory_order_release);
    shutdown(fd, SHUT_RDWR);
    receiver.join();
    close(fd);
    if (!sent.ok()) {
      state.SkipWithError("loadgen failed");
      return;
    }
    const double secs = absl::ToDoubleSeconds(sent->elapsed);
    state.counters["realtime"] = rt.load() ? 1 : 0;
    state.counters["sent_per_s"] = sent->observations / secs;
    state.counters["received_per_s"] = received.load() / secs;
    state.counters["lost"] = static_cast<double>(sent->observations - received.load());
    state.counters["listener_cpu_ns_per_obs"] = cpu_s * 1e9 / std::max<double>(1, received.load());
  }
}
BENCHMARK(BM_ListenerBaselineBareReceiver)
    ->Arg(4000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace rz::ingest

BENCHMARK_MAIN();
