#include "checkin/prof/internal/threads.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "platform/stack.h"

namespace rz::prof::internal {
namespace {

constexpr int kMaxFrames = 32;
// Creation sites kept; threads created elsewhere beyond that are counted under the last one.
constexpr size_t kMaxSites = 4096;

struct Site {
  std::vector<void*> stack;
  int64_t created = 0;
  std::set<pid_t> alive;
};

// Every creation site seen since the process started. Written by pthread_create and by the
// threads it starts; read by WriteThreadCreateProfile.
struct Registry {
  std::mutex mu;
  std::vector<Site> sites;
  std::map<std::vector<void*>, size_t> index;
  int64_t total = 0;
};

Registry& Sites() {
  // Never destroyed: threads may start and end while the process exits.
  static Registry& r = *new Registry;
  return r;
}

std::string ThreadName(pid_t tid) {
  std::ifstream comm(absl::StrFormat("/proc/self/task/%d/comm", tid));
  std::string name;
  std::getline(comm, name);
  return name;
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// What pthread_create hands to the new thread instead of the caller's routine.
struct StartArgs {
  void* (*routine)(void*);
  void* arg;
  size_t site;
};

// Keeps the new thread listed as alive under its site until it ends (also through
// pthread_exit or cancellation, which unwind the stack).
class AliveMark {
 public:
  explicit AliveMark(size_t site) : site_(site), tid_(CurrentTid()) {
    Registry& r = Sites();
    std::lock_guard<std::mutex> l(r.mu);
    r.sites[site_].alive.insert(tid_);
  }
  ~AliveMark() {
    Registry& r = Sites();
    std::lock_guard<std::mutex> l(r.mu);
    r.sites[site_].alive.erase(tid_);
  }
  AliveMark(const AliveMark&) = delete;
  AliveMark& operator=(const AliveMark&) = delete;

 private:
  size_t site_;
  pid_t tid_;
};

void* StartThread(void* p) {
  const StartArgs args = *std::unique_ptr<StartArgs>(static_cast<StartArgs*>(p));
  AliveMark mark(args.site);
  return args.routine(args.arg);
}

size_t SiteOf(std::vector<void*> stack) {
  Registry& r = Sites();
  std::lock_guard<std::mutex> l(r.mu);
  ++r.total;
  auto it = r.index.find(stack);
  if (it != r.index.end()) {
    ++r.sites[it->second].created;
    return it->second;
  }
  if (r.sites.size() >= kMaxSites) {
    ++r.sites.back().created;
    return r.sites.size() - 1;
  }
  r.sites.push_back(Site{stack, 1, {}});
  r.index.emplace(std::move(stack), r.sites.size() - 1);
  return r.sites.size() - 1;
}

void UndoCreation(size_t site) {
  Registry& r = Sites();
  std::lock_guard<std::mutex> l(r.mu);
  --r.total;
  --r.sites[site].created;
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn RealCreate() {
  static CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

}  // namespace

std::string WriteThreadsProfile() {
  std::string dump = platform::AllThreadStacks();
  int64_t n = 0;
  for (absl::string_view line : absl::StrSplit(dump, '\n')) {
    if (absl::StartsWith(line, "thread ")) ++n;
  }
  return absl::StrFormat("threads profile: total %d\n\n", n) + dump;
}

std::string WriteThreadCreateProfile() {
  std::vector<Site> sites;
  int64_t total = 0;
  {
    Registry& r = Sites();
    std::lock_guard<std::mutex> l(r.mu);
    sites = r.sites;
    total = r.total;
  }
  std::sort(sites.begin(), sites.end(),
            [](const Site& a, const Site& b) { return a.created > b.created; });
  std::string out = absl::StrFormat("threadcreate profile: total %d\n\n", total);
  for (const Site& s : sites) {
    if (s.created == 0) continue;
    absl::StrAppendFormat(&out, "%d @", s.created);
    for (void* pc : s.stack) absl::StrAppendFormat(&out, " %p", pc);
    out += "\n";
    if (!s.alive.empty()) {
      out += "# threads alive:";
      const char* sep = " ";
      for (pid_t tid : s.alive) {
        absl::StrAppendFormat(&out, "%s%d (%s)", sep, tid, ThreadName(tid));
        sep = ", ";
      }
      out += "\n";
    }
    out += platform::SymbolizeFrames(s.stack.data(), static_cast<int>(s.stack.size()));
    out += "\n";
  }
  return out;
}

}  // namespace rz::prof::internal

// Interposes the C library's pthread_create to record where each thread is created. The
// symbol is found first because the program exports it (the program links with -rdynamic,
// and the C++ runtime's std::thread calls it), so every library's thread creation passes
// here. REQUIRES: nothing; safe before any static initialiser of this file has run.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  using rz::prof::internal::StartArgs;
  rz::prof::internal::CreateFn real = rz::prof::internal::RealCreate();
  if (real == nullptr) return EAGAIN;
  void* frames[rz::prof::internal::kMaxFrames + 1];
  int n = backtrace(frames, rz::prof::internal::kMaxFrames + 1);
  // frames[0] is this function.
  std::vector<void*> stack(frames + std::min(n, 1), frames + n);
  const size_t site = rz::prof::internal::SiteOf(std::move(stack));
  auto args = std::make_unique<StartArgs>(StartArgs{routine, arg, site});
  int rc = real(thread, attr, rz::prof::internal::StartThread, args.get());
  if (rc == 0) {
    args.release();  // the new thread owns it now
  } else {
    rz::prof::internal::UndoCreation(site);
  }
  return rc;
}
