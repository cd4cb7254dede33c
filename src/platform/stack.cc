#include "platform/stack.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace rz::platform {
namespace {

constexpr int kMaxFrames = 64;

std::string Symbolize(void* const* frames, int n, int first) {
  std::string out;
  int line = 0;
  for (int i = first; i < n; ++i) {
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

// The one capture in flight: the handler writes only when it runs on the thread asked
// for, so a late answer from a thread that timed out is ignored.
std::mutex g_dump_mu;
std::atomic<pid_t> g_target{0};
std::atomic<pid_t> g_answered{0};
void* g_frames[kMaxFrames];
std::atomic<int> g_frame_count{0};
sem_t g_answer;

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int DumpSignal() { return SIGRTMIN + 5; }

void OnDumpSignal(int) {
  const int saved_errno = errno;
  const pid_t me = CurrentTid();
  if (g_target.load() == me) {
    g_frame_count.store(backtrace(g_frames, kMaxFrames));
    g_answered.store(me);
    sem_post(&g_answer);
  }
  errno = saved_errno;
}

void InstallDumpHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace() loads the unwinder, which allocates: do it here, not in the
    // signal handler.
    void* warm[2];
    backtrace(warm, 2);
    sem_init(&g_answer, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = OnDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(DumpSignal(), &sa, nullptr);
  });
}

std::string ThreadName(const std::string& tid) {
  std::ifstream comm("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::string SymbolizeFrames(void* const* frames, int n) { return Symbolize(frames, n, 0); }

__attribute__((noinline)) std::string StackTrace(int skip) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // The caller's frame is the one that returns to where we were called from; counting from
  // there keeps the result the same whether or not a sanitizer interposes on backtrace().
  void* const caller = __builtin_extract_return_addr(__builtin_return_address(0));
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  return Symbolize(frames, n, first + skip);
}

std::string AllThreadStacks() {
  std::lock_guard<std::mutex> l(g_dump_mu);
  InstallDumpHandler();
  std::vector<std::string> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(tids.begin(), tids.end(),
            [](const std::string& a, const std::string& b) { return std::stol(a) < std::stol(b); });
  const pid_t pid = getpid();
  const pid_t self = CurrentTid();
  std::string out;
  for (const std::string& t : tids) {
    const pid_t tid = static_cast<pid_t>(std::stol(t));
    out += "thread " + t + " (" + ThreadName(t) + "):\n";
    if (tid == self) {
      out += StackTrace(0) + "\n";
      continue;
    }
    while (sem_trywait(&g_answer) == 0) {
    }
    g_answered.store(0);
    g_target.store(tid);
    if (syscall(SYS_tgkill, pid, tid, DumpSignal()) != 0) {
      g_target.store(0);
      out += "(exited)\n\n";
      continue;
    }
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 200'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000;
    }
    bool answered = false;
    for (;;) {
      if (sem_timedwait(&g_answer, &deadline) == 0) {
        if (g_answered.load() == tid) {
          answered = true;
          break;
        }
        continue;  // a late answer of an earlier thread
      }
      if (errno != EINTR) break;
    }
    g_target.store(0);
    out += answered ? Symbolize(g_frames, g_frame_count.load(), 0) + "\n" : "(no answer)\n\n";
  }
  return out;
}

}  // namespace rz::platform
