// The manual test clock lives in core/fake_clock.h; this name is kept for the ticker's users.
#ifndef RZ_CORE_POLYTICK_FAKE_CLOCK_H_
#define RZ_CORE_POLYTICK_FAKE_CLOCK_H_

#include "core/fake_clock.h"

namespace rz::polytick {

using FakeClock = rz::FakeClock;

}  // namespace rz::polytick

#endif  // RZ_CORE_POLYTICK_FAKE_CLOCK_H_
