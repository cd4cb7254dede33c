// The stack profiles: the stacks of every thread of the process, and where each thread was
// created.
//
//   threads       = "threads profile: total " N LF LF { thread }
//   thread        = "thread " tid " (" name "):" LF { frame } LF
//   threadcreate  = "threadcreate profile: total " N LF LF { site }
//   site          = count " @" { " 0x" hex-pc } LF
//                   "# threads alive: " { tid " (" name ")" [", "] } LF    (when any)
//                   { frame } LF
//   frame         = "#" index " " function " [0x" hex-pc "]" LF
//
// Thread creation is recorded for the whole life of the process: this library interposes
// pthread_create, so every thread started through it (the agent's tasks, the HTTP client's
// resolver threads, ...) is counted under the stack that created it. Sites are grouped by
// stack, so the record stays bounded however many threads come and go.
#ifndef RZ_CHECKIN_PROF_INTERNAL_THREADS_H_
#define RZ_CHECKIN_PROF_INTERNAL_THREADS_H_

#include <string>

namespace rz::prof::internal {

std::string WriteThreadsProfile();
std::string WriteThreadCreateProfile();

}  // namespace rz::prof::internal

#endif  // RZ_CHECKIN_PROF_INTERNAL_THREADS_H_
