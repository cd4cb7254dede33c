// Stable 64-bit identifiers derived from text.
#ifndef RZ_CHECKIN_IDENT_H_
#define RZ_CHECKIN_IDENT_H_

#include <cstdint>
#include <string_view>

namespace rz::checkin {

// The first 8 bytes of the MD5 digest of `s`, read as a big-endian number.
uint64_t IDFromString(std::string_view s);

}  // namespace rz::checkin

#endif  // RZ_CHECKIN_IDENT_H_
