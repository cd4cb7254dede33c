// Stack traces of the calling thread and of every thread of the process.
#ifndef RZ_PLATFORM_STACK_H_
#define RZ_PLATFORM_STACK_H_

#include <string>

namespace rz::platform {

// Returns the calling thread's stack, one frame per line ("#N function [address]"),
// leaving out `skip` innermost frames besides this function itself.
std::string StackTrace(int skip = 0);

// Returns the return addresses `frames[0..n)` of a captured stack (backtrace(3)) in the
// same form as StackTrace.
std::string SymbolizeFrames(void* const* frames, int n);

// Returns the stacks of all threads of the process, each headed by a line
// "thread <tid> (<name>):" and followed by a blank line. Every other thread is asked for
// its stack with a real-time signal and given 200 ms to answer; a thread that does not
// answer (it blocks the signal, or is stuck in the kernel with signals held) is listed
// with "(no answer)". One dump runs at a time.
std::string AllThreadStacks();

}  // namespace rz::platform

#endif  // RZ_PLATFORM_STACK_H_
