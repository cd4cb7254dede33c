// Stack traces of the calling thread.
#ifndef RZ_PLATFORM_STACK_H_
#define RZ_PLATFORM_STACK_H_

#include <string>

namespace rz::platform {

// Returns the calling thread's stack, one frame per line ("#N function+offset [address]"),
// leaving out `skip` innermost frames besides this function itself.
std::string StackTrace(int skip = 0);

}  // namespace rz::platform

#endif  // RZ_PLATFORM_STACK_H_
