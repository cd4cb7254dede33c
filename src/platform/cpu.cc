#include "platform/cpu.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"

namespace rz::platform {

namespace {

// A processor set of any size (machines may have more than CPU_SETSIZE processors).
class CpuSet {
 public:
  explicit CpuSet(int count) : count_(count), set_(CPU_ALLOC(count)), size_(CPU_ALLOC_SIZE(count)) {
    CPU_ZERO_S(size_, set_.get());
  }
  int count() const { return count_; }
  size_t size() const { return size_; }
  cpu_set_t* get() const { return set_.get(); }
  bool IsSet(int cpu) const { return CPU_ISSET_S(cpu, size_, set_.get()); }
  void Set(int cpu) { CPU_SET_S(cpu, size_, set_.get()); }
  int Ones() const { return CPU_COUNT_S(size_, set_.get()); }

 private:
  struct Free {
    void operator()(cpu_set_t* s) const { CPU_FREE(s); }
  };
  int count_;
  std::unique_ptr<cpu_set_t, Free> set_;
  size_t size_;
};

// The affinity of thread `tid` (0: the calling thread), or an error.
absl::Status GetAffinity(pid_t tid, std::unique_ptr<CpuSet>* out) {
  for (int count = CPU_SETSIZE;; count *= 2) {
    auto set = std::make_unique<CpuSet>(count);
    if (sched_getaffinity(tid, set->size(), set->get()) == 0) {
      *out = std::move(set);
      return absl::OkStatus();
    }
    // EINVAL: the kernel's set is larger than ours.
    if (errno != EINVAL || count >= (1 << 20)) {
      return absl::ErrnoToStatus(errno, "reading the processor affinity");
    }
  }
}

// The threads of this process now.
absl::Status ListThreads(std::vector<pid_t>* tids) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return absl::ErrnoToStatus(errno, "listing the threads of the process");
  tids->clear();
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && tid > 0) tids->push_back(static_cast<pid_t>(tid));
  }
  closedir(dir);
  return absl::OkStatus();
}

std::mutex g_mu;
// The processors the process was allowed before its first limit.
std::unique_ptr<CpuSet> g_allowed;  // guarded by g_mu

absl::Status AllowedLocked(const CpuSet** out) {
  if (g_allowed == nullptr) {
    absl::Status s = GetAffinity(0, &g_allowed);
    if (!s.ok()) return s;
  }
  *out = g_allowed.get();
  return absl::OkStatus();
}

}  // namespace

absl::Status LimitProcessors(int n) {
  if (n < 1) return absl::InvalidArgumentError(absl::StrCat("processor limit ", n, " below 1"));
  std::lock_guard<std::mutex> l(g_mu);
  const CpuSet* allowed = nullptr;
  if (absl::Status s = AllowedLocked(&allowed); !s.ok()) return s;
  CpuSet chosen(allowed->count());
  for (int cpu = 0, taken = 0; cpu < allowed->count() && taken < n; ++cpu) {
    if (allowed->IsSet(cpu)) {
      chosen.Set(cpu);
      ++taken;
    }
  }
  // A thread that was not yet pinned may start another one while we go through the list:
  // list again until a pass finds no thread it has not seen.
  std::set<pid_t> done;
  std::vector<pid_t> tids;
  for (bool found_new = true; found_new;) {
    if (absl::Status s = ListThreads(&tids); !s.ok()) return s;
    found_new = false;
    for (pid_t tid : tids) {
      if (!done.insert(tid).second) continue;
      found_new = true;
      if (sched_setaffinity(tid, chosen.size(), chosen.get()) != 0 && errno != ESRCH) {
        return absl::ErrnoToStatus(errno, absl::StrCat("pinning thread ", tid));
      }
    }
  }
  return absl::OkStatus();
}

int UsableProcessors() {
  std::unique_ptr<CpuSet> set;
  if (!GetAffinity(0, &set).ok()) return 1;
  return set->Ones();
}

int MachineProcessors() {
  std::lock_guard<std::mutex> l(g_mu);
  const CpuSet* allowed = nullptr;
  if (!AllowedLocked(&allowed).ok()) return 1;
  return allowed->Ones();
}

}  // namespace rz::platform
