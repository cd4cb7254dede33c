// Ts: whole seconds since the Unix epoch in an unsigned 32-bit count.
//
// Arithmetic wraps modulo 2^32. Ts is a small value type: copy it freely.
//
//   ts::Ts t = ts::Now();
//   ts::Ts minute = t.Floor(60);
//   ts::Ts mine = t.RandomlyWithin(60, {host_seed});   // a host-specific second
#ifndef RZ_CORE_TELEMETRY_TS_H_
#define RZ_CORE_TELEMETRY_TS_H_

#include <compare>
#include <cstdint>
#include <ostream>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "absl/types/span.h"

namespace rz::ts {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : seconds_(seconds) {}

  // The count of seconds since the epoch.
  constexpr uint32_t seconds() const { return seconds_; }

  // The clock reading of this second, in UTC.
  absl::Time Time() const { return absl::FromUnixSeconds(seconds_); }

  // t + n and t - n, wrapping modulo 2^32.
  constexpr Ts Add(uint32_t n) const { return Ts(seconds_ + n); }
  constexpr Ts Sub(uint32_t n) const { return Ts(seconds_ - n); }

  // The start of the n-second interval holding t: t - (t mod n).
  // REQUIRES: n > 0 (a zero n is a programming error and panics).
  Ts Floor(uint32_t n) const;
  // t when t mod n is 0, else t + (n - t mod n). REQUIRES: n > 0.
  Ts Ceil(uint32_t n) const;

  // Floor(n), then RandomlyWithinNext(n, seeds) of that.
  Ts RandomlyWithin(uint32_t n, absl::Span<const uint32_t> seeds = {}) const;

  // t plus a pseudo-random offset in [0, n) that depends only on t, n and the first seed
  // (further seeds are ignored): the first four bytes of MD5 of the big-endian bytes of
  // t + seeds[0], taken as a big-endian number, modulo n. REQUIRES: n > 0.
  Ts RandomlyWithinNext(uint32_t n, absl::Span<const uint32_t> seeds = {}) const;

  friend constexpr auto operator<=>(Ts, Ts) = default;
  friend constexpr bool operator==(Ts, Ts) = default;

  template <typename H>
  friend H AbslHashValue(H h, Ts t) {
    return H::combine(std::move(h), t.seconds_);
  }

  friend std::ostream& operator<<(std::ostream& os, Ts t) { return os << t.seconds_; }

 private:
  uint32_t seconds_ = 0;
};

// The whole Unix seconds of `t`, truncated to 32 bits (times before the epoch wrap too).
Ts FromTime(absl::Time t);

// The current second.
Ts Now();

}  // namespace rz::ts

#endif  // RZ_CORE_TELEMETRY_TS_H_
