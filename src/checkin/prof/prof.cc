/*
 * Takes one kind of profile of the running process at a fixed interval and uploads it. Run parses
 * the option, claims a process-wide flag and builds a Kind object, then loops: begin an interval,
 * wait, collect the profile, send it. Switches turned on by a kind's construction or by
 * BeginInterval are turned off by its destructor, so stop, error and exception share one clean-up
 * path. A failed BeginInterval or a stop ends the loop, while a failed collection or upload is
 * logged and the next interval follows.
 */
#include "checkin/prof/prof.h"

#include <dirent.h>
#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "api/endpoints.h"
#include "checkin/prof/internal/contention.h"
#include "checkin/prof/internal/memory_file.h"
#include "checkin/prof/internal/threads.h"
#include "config/value.h"
#include "core/status_macros.h"
#include "core/text.h"
#include "log/log.h"

#if RZ_PROF_HEAP
#include <gperftools/heap-profiler.h>
#endif

namespace rz::prof {
namespace {

// One kind's set-up while the task runs; the destructor undoes it.
class Kind {
 public:
  // Run holds the kind through a pointer to this base, and it is the derived destructor that
  // switches profiling off.
  virtual ~Kind() = default;
  // Called before each interval's wait.
  virtual absl::Status BeginInterval() { return absl::OkStatus(); }
  // The profile of the interval that has just ended.
  virtual absl::StatusOr<std::string> EndInterval() = 0;
};

// Processor-time profiling runs during each interval, into a memory file.
class CpuKind final : public Kind {
 public:
  explicit CpuKind(std::unique_ptr<internal::MemoryFile> file) : file_(std::move(file)) {}
  ~CpuKind() override {
    // True when a stop or a failure ends the task between BeginInterval and EndInterval. A
    // profiler started elsewhere leaves running_ false and is not stopped here.
    if (running_) ProfilerStop();
  }

  absl::Status BeginInterval() override {
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (state.enabled) return StartError("the CPU profiler is already running");
    // One file serves all intervals, so the previous profile is cleared before the profiler writes
    // again.
    if (absl::Status s = file_->Truncate(); !s.ok()) return StartError(s.message());
    if (!ProfilerStart(file_->path().c_str())) {
      return StartError(absl::StrCat("cannot write the profile to ", file_->path()));
    }
    running_ = true;
    return absl::OkStatus();
  }

  // Stopping must come before ReadAll, because the profile is complete only then. The profiler
  // stays off during the upload, until the next BeginInterval starts it again.
  absl::StatusOr<std::string> EndInterval() override {
    ProfilerStop();  // writes the whole profile
    running_ = false;
    return file_->ReadAll();
  }

 private:
  static absl::Status StartError(absl::string_view why) {
    return absl::InternalError(absl::StrCat("prof: error starting CPU profile: ", why));
  }
  std::unique_ptr<internal::MemoryFile> file_;
  bool running_ = false;
};

#if RZ_PROF_HEAP
// The heap profiler runs for the whole task. It also dumps numbered files by itself after
// every gigabyte allocated; they go to a private directory that is emptied after each
// interval and removed at the end. A heap profiler that was already running (HEAPPROFILE
// in the environment) is read but left running.
class HeapKind final : public Kind {
 public:
  // A factory instead of a public constructor, because creating the directory can fail and the
  // error has to reach the caller.
  static absl::StatusOr<std::unique_ptr<Kind>> Make() {
    auto k = std::unique_ptr<HeapKind>(new HeapKind);
    // Leaves dir_ empty, which turns both the destructor and RemoveDumps into no-ops.
    if (IsHeapProfilerRunning()) return k;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir =
        absl::StrCat(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "/rz-heap-XXXXXX");
    // mkdtemp replaces the six X characters in place, so dir holds the real name afterwards. An
    // empty TMPDIR counts as unset and gives /tmp.
    if (mkdtemp(dir.data()) == nullptr) {
      return absl::InternalError(
          absl::StrCat("prof: heap profile directory: ", std::strerror(errno)));
    }
    k->dir_ = dir;
    HeapProfilerStart((dir + "/heap").c_str());
    return k;
  }
  ~HeapKind() override {
    if (dir_.empty()) return;
    // Stopped first, so that no new dump lands in the directory while it is emptied; rmdir removes
    // only an empty one.
    HeapProfilerStop();
    RemoveDumps();
    rmdir(dir_.c_str());
  }

  absl::StatusOr<std::string> EndInterval() override {
    // The text is allocated with malloc and belongs to the caller, hence the copy and the free.
    char* p = GetHeapProfile();
    if (p == nullptr) return absl::InternalError("the heap profiler is not running");
    std::string profile(p);
    free(p);
    RemoveDumps();
    return profile;
  }

 private:
  HeapKind() = default;
  void RemoveDumps() {
    if (dir_.empty()) return;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      // Skips "." and ".." along with other dot names.
      if (e->d_name[0] != '.') unlink((dir_ + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  std::string dir_;  // empty when the profiler is not ours
};
#endif

// Sampling stays on from construction to destruction, across intervals, so BeginInterval needs no
// override. MutexKind works the same way.
class BlockKind final : public Kind {
 public:
  BlockKind() { internal::StartBlockSampling(kBlockRateNanos); }
  ~BlockKind() override { internal::StopBlockSampling(); }
  absl::StatusOr<std::string> EndInterval() override { return internal::WriteBlockProfile(); }
};

class MutexKind final : public Kind {
 public:
  MutexKind() { internal::StartMutexSampling(kMutexFraction); }
  ~MutexKind() override { internal::StopMutexSampling(); }
  absl::StatusOr<std::string> EndInterval() override { return internal::WriteMutexProfile(); }
};

// Needs no set-up: the stacks are collected at the moment the interval ends.
class ThreadsKind final : public Kind {
 public:
  absl::StatusOr<std::string> EndInterval() override { return internal::WriteThreadsProfile(); }
};

// Reads a record kept since the process started, so successive profiles are cumulative and include
// threads created before the task.
class ThreadCreateKind final : public Kind {
 public:
  absl::StatusOr<std::string> EndInterval() override {
    return internal::WriteThreadCreateProfile();
  }
};

// Lists heap even in builds without it, so that ParseOption accepts the name and Run can report
// the missing allocator instead. A new kind needs an entry here and a branch in MakeKind.
constexpr const char* kKinds[] = {"cpu", "heap", "block", "mutex", "threads", "threadcreate"};

// Building a kind may already switch sampling on, so Run calls this only while it holds the
// running mark.
absl::StatusOr<std::unique_ptr<Kind>> MakeKind(absl::string_view kind) {
  if (kind == "cpu") {
    auto file = internal::MemoryFile::Create("cpu-profile");
    if (!file.ok()) {
      return absl::InternalError(
          absl::StrCat("prof: error starting CPU profile: ", file.status().message()));
    }
    return std::unique_ptr<Kind>(new CpuKind(std::move(*file)));
  }
#if RZ_PROF_HEAP
  if (kind == "heap") return HeapKind::Make();
#endif
  if (kind == "block") return std::unique_ptr<Kind>(new BlockKind);
  if (kind == "mutex") return std::unique_ptr<Kind>(new MutexKind);
  if (kind == "threads") return std::unique_ptr<Kind>(new ThreadsKind);
  if (kind == "threadcreate") return std::unique_ptr<Kind>(new ThreadCreateKind);
  return absl::FailedPreconditionError(absl::StrCat("prof: no profiler for ", kind));
}

// Held by the one task that runs; the profiling switches are process-wide.
std::atomic<bool> g_task_running{false};

// exchange returns the old value: the first task sees false and holds the mark, a second sees true
// and does not. Only the holder clears the flag, or a rejected task would let a third one in
// beside the first.
class RunningMark {
 public:
  RunningMark() : held_(!g_task_running.exchange(true)) {}
  ~RunningMark() {
    if (held_) g_task_running.store(false);
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

// The duration is checked before the kind, so "disk/30" is reported as a bad duration. An empty
// option splits into one empty part and fails the count check.
absl::StatusOr<Option> ParseOption(absl::string_view option) {
  std::vector<absl::string_view> parts = absl::StrSplit(option, '/');
  if (parts.size() != 2) {
    return absl::InvalidArgumentError(
        absl::StrCat("prof: option '", option, "' isn't type/duration"));
  }
  absl::StatusOr<absl::Duration> interval =
      config::ParseDuration(std::string_view(parts[1].data(), parts[1].size()));
  if (!interval.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("prof: bad duration in option '", option, "': ", interval.status().message()));
  }
  // A zero or negative interval would upload profiles back to back without pause.
  if (*interval <= absl::ZeroDuration()) {
    return absl::InvalidArgumentError(absl::StrCat("prof: bad duration in option '", option,
                                                   "': the interval must be above zero"));
  }
  // The comparison is exact, so "CPU" is unknown.
  bool known = false;
  for (const char* k : kKinds) known = known || parts[0] == k;
  if (!known) {
    return absl::InvalidArgumentError(
        absl::StrCat("prof: bad profile type in option '", option, "'"));
  }
  return Option{std::string(parts[0]), *interval};
}

// Does not check that the kind exists: an unknown name also gives true, so validate with
// ParseOption first.
bool KindAvailable(absl::string_view kind) {
#if RZ_PROF_HEAP
  return true;
#else
  return kind != "heap";
#endif
}

// Keeps the option as text; mistakes in it surface when Run parses it.
ProfileTask::ProfileTask(api::Client& client, uint64_t host_id, std::string agent,
                         std::string option, polytick::Clock& clock)
    : client_(client),
      host_id_(host_id),
      agent_(std::move(agent)),
      option_(std::move(option)),
      clock_(clock) {}

absl::Status ProfileTask::Run(chan::Signal& stop) {
  ASSIGN_OR_RETURN(Option opt, ParseOption(option_));
  if (!KindAvailable(opt.kind)) {
    return absl::FailedPreconditionError(
        "prof: heap profiles need tcmalloc, which this build does not link");
  }
  // Declared before kind and so destroyed after it: the next task can start only once this one's
  // switches are off.
  RunningMark mark;
  if (!mark.held()) return absl::FailedPreconditionError("prof: another profile is running");
  ASSIGN_OR_RETURN(std::unique_ptr<Kind> kind, MakeKind(opt.kind));
  log::Printf("will send %s profile every %s", opt.kind, FormatDuration(opt.interval));
  for (;;) {
    RETURN_IF_ERROR(kind->BeginInterval());
    // A stop during the wait drops the unfinished interval without uploading it.
    if (!clock_.Sleep(opt.interval, stop)) return absl::OkStatus();
    absl::StatusOr<std::string> profile = kind->EndInterval();
    // A failed collection takes the same path as a failed upload: it is logged and the loop goes
    // on.
    absl::Status sent = profile.status();
    if (profile.ok()) sent = api::SendProfile(client_, host_id_, agent_, opt.kind, *profile).status;
    if (!sent.ok()) {
      log::Warnln("error sending", opt.kind, "profile:", sent);
    } else {
      log::Println("sent", opt.kind, "profile");
    }
  }
}

}  // namespace rz::prof
