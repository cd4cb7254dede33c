// The agent's own block and mutex profiles: blocked waits on queues, signals and Select
// (reported by core/chan.h) and contended absl::Mutex releases (reported by Abseil's mutex
// tracer), each sampled with the stack where it happened.
//
// Both are written in the text contention format that google-pprof reads:
//
//   profile = "--- contention:" LF
//             "cycles/second=" CPS LF          units of <delay> per second
//             "sampling period=" P LF          each sample stands for P events
//             ["discarded samples=" D LF]       samples left out once the table was full
//             { delay " " count " @" { " 0x" hex-pc } LF }
//             maps                             the text of /proc/self/maps
//
// Block: delays in nanoseconds; a wait of d ns is kept when d >= rate, else with
// probability d / rate, so at rate 10 nearly every wait is kept. Mutex: delays in the cycles
// of Abseil's cycle clock, summed over the waiters woken by one release, with the stack of
// the releasing thread; one release in `fraction` is kept.
//
// Thread safety: everything may be called from any thread. The samples of a kind collect from
// its start and are kept until it is started again.
#ifndef RZ_CHECKIN_PROF_INTERNAL_CONTENTION_H_
#define RZ_CHECKIN_PROF_INTERNAL_CONTENTION_H_

#include <cstdint>
#include <string>

namespace rz::prof::internal {

// Clears the block samples and starts sampling blocked waits at `rate_ns` (> 0).
void StartBlockSampling(int64_t rate_ns);
// Stops sampling blocked waits (rate 0); the samples stay readable.
void StopBlockSampling();
// The current sampling rate in ns (0: off).
int64_t BlockRate();
std::string WriteBlockProfile();

// Clears the mutex samples and keeps one contended release in `fraction` (> 0).
void StartMutexSampling(int fraction);
// Stops sampling contended releases (fraction 0); the samples stay readable.
void StopMutexSampling();
int MutexFraction();
std::string WriteMutexProfile();

// Distinct stacks kept per kind; further stacks are counted as discarded.
inline constexpr size_t kMaxStacks = 8192;

}  // namespace rz::prof::internal

#endif  // RZ_CHECKIN_PROF_INTERNAL_CONTENTION_H_
