#include "platform/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

namespace rz::platform {

std::string StackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  int line = 0;
  for (int i = 1 + skip; i < n; ++i) {
    Dl_info info{};
    std::string fn = "??";
    if (dladdr(frames[i], &info) && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      fn = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
      std::free(demangled);
    } else if (info.dli_fname != nullptr) {
      fn = info.dli_fname;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, " [%p]", frames[i]);
    out += "#" + std::to_string(line++) + " " + fn + buf + "\n";
  }
  return out;
}

}  // namespace rz::platform
