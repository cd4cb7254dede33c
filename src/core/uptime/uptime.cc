#include "core/uptime/uptime.h"

#include <algorithm>
#include <limits>

namespace rz::uptime {

namespace {

// The moment the program started: taken while it initialises (this file is linked only
// into programs that read the uptime), or at the first reading if that comes earlier.
std::chrono::steady_clock::time_point Start() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}
[[maybe_unused]] const std::chrono::steady_clock::time_point g_start = Start();

}  // namespace

namespace internal {

uint32_t UptimeSeconds(std::chrono::steady_clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return static_cast<uint32_t>(
      std::clamp<decltype(seconds)>(seconds, 1, std::numeric_limits<uint32_t>::max()));
}

}  // namespace internal

uint32_t GetUptimeSeconds() {
  return internal::UptimeSeconds(std::chrono::steady_clock::now() - Start());
}

}  // namespace rz::uptime
