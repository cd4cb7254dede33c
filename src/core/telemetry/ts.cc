/*
 * Rounds epoch seconds to interval boundaries and derives repeatable offsets inside an interval.
 * RandomlyWithin feeds the result of Floor into RandomlyWithinNext, so with the same seed all
 * seconds of one interval map to the same result, whereas RandomlyWithinNext alone counts from the
 * value itself. No state is shared, and a zero interval panics before it can reach a modulo.
 */
#include "core/telemetry/ts.h"

#include <openssl/evp.h>

#include <array>

#include "core/panic.h"

namespace rz::ts {

namespace {

void RequirePositive(uint32_t n, const char* op) {
  if (n == 0) Panic(std::string("ts: ") + op + " with an interval of 0 seconds");
}

}  // namespace

Ts Ts::Floor(uint32_t n) const {
  RequirePositive(n, "Floor");
  return Ts(seconds_ - seconds_ % n);
}

Ts Ts::Ceil(uint32_t n) const {
  RequirePositive(n, "Ceil");
  uint32_t rem = seconds_ % n;
  return rem == 0 ? *this : Ts(seconds_ + (n - rem));
}

Ts Ts::RandomlyWithin(uint32_t n, absl::Span<const uint32_t> seeds) const {
  return Floor(n).RandomlyWithinNext(n, seeds);
}

Ts Ts::RandomlyWithinNext(uint32_t n, absl::Span<const uint32_t> seeds) const {
  RequirePositive(n, "RandomlyWithinNext");
  uint32_t x = seeds.empty() ? seconds_ : seconds_ + seeds[0];
  // Explicit shifts fix the byte order, so little-endian and big-endian hosts hash the same bytes
  // and get the same offset.
  const std::array<unsigned char, 4> in = {
      static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
      static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), digest.data(), &len, EVP_md5(), nullptr) != 1 || len < 4) {
    Panic("ts: MD5 digest unavailable");
  }
  uint32_t r = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
               (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  return Ts(seconds_ + r % n);
}

Ts FromTime(absl::Time t) { return Ts(static_cast<uint32_t>(absl::ToUnixSeconds(t))); }

Ts Now() { return FromTime(absl::Now()); }

}  // namespace rz::ts
