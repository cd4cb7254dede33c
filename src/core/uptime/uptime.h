// The process uptime: a cheap, coarse clock in whole seconds.
#ifndef RZ_CORE_UPTIME_UPTIME_H_
#define RZ_CORE_UPTIME_UPTIME_H_

#include <chrono>
#include <cstdint>

namespace rz::uptime {

// Returns the number of whole seconds since the program started, but at least 1: it reads
// 1 during the first two seconds, 2 from the second second on, 3 from the third, and so
// on. Thread-safe; never goes back when the wall clock is set.
uint32_t GetUptimeSeconds();

namespace internal {

// The uptime reading after `elapsed` since start (for tests).
uint32_t UptimeSeconds(std::chrono::steady_clock::duration elapsed);

}  // namespace internal

}  // namespace rz::uptime

#endif  // RZ_CORE_UPTIME_UPTIME_H_
