// The status writer: once a second, the agent rewrites its status record (record.h) in its
// run directory, so that `ro-zavizuvoda-status` can show what each running instance is doing.
//
//   status::Writer w(run_dir, identity, sources, RealClock());
//   w.Start();   // writes at once, then once a second on a thread of its own
//   ...
//   w.Stop();    // on a clean exit: no further writes, and the record is removed
//
// The record is written to "<file>.tmp" (mode 0640, not following a symbolic link) and
// renamed over the record, so a reader sees either the previous record or the new one. A run
// directory that is missing or cannot be written costs one WARN line for the life of the
// writer; the agent goes on without the record (and writes it once the directory appears).
//
// The writer reads only counters that other tasks keep for themselves (atomics, the task
// table); it never touches the data path.
//
// Thread safety: WriteOnce, Start and Stop may be called from any thread.
#ifndef RZ_AGENT_STATUS_WRITER_H_
#define RZ_AGENT_STATUS_WRITER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "agent/status/record.h"
#include "checkin/state.h"
#include "core/chan.h"
#include "core/clock.h"

namespace rz::status {

// Who the agent is; fixed for the life of the process.
struct Identity {
  std::string name;  // "ro-zavizuvoda"
  uint64_t host_id = 0;
  int64_t pid = 0;
  std::string version;
  absl::Time started;
};

// Where the writer reads what changes. Every function is called on the writer's thread and
// must be safe to call from there.
struct Sources {
  // Observations received since start (cumulative).
  std::function<uint64_t()> observations;
  // Datagrams the kernel dropped on the listeners since start (cumulative).
  std::function<uint64_t()> kernel_drops;
  // Units in the pending list and the most it may hold now.
  std::function<int64_t()> backlog_units;
  std::function<int64_t()> backlog_limit;
  // The last successful post and the last archived unit; absl::InfinitePast() for none.
  std::function<absl::Time()> last_post;
  std::function<absl::Time()> last_archive;
  // The task table; checkin::TaskTable when left empty.
  std::function<std::vector<checkin::AgentTaskStatus>()> tasks;
};

// The span over which rates are taken.
inline constexpr absl::Duration kRateWindow = absl::Seconds(60);

class Writer {
 public:
  // `dir` is the run directory; `clock` must outlive the writer.
  Writer(std::string dir, Identity id, Sources sources, Clock& clock);
  // Stops the writer (removing the record) and waits for its thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The record's path: <dir>/<name>_<host id>.status.
  const std::string& path() const { return path_; }

  // Takes one sample of the sources at the clock's time and builds the record. Samples
  // older than kRateWindow are forgotten; the rates are taken over the oldest sample kept.
  Record Sample();

  // Sample() written to the record's file. Returns the write's error; the first one is
  // also logged at WARN. After Stop it writes nothing and returns OK.
  absl::Status WriteOnce();

  // Writes at once, then once a second on a thread of its own, until Stop. Once only.
  void Start();

  // Ends the writing (a write under way finishes first) and removes the record and its
  // temporary file. Idempotent; does not wait for the thread.
  void Stop();

 private:
  Record SampleLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  struct Point {
    absl::Time at;
    uint64_t observations;
    uint64_t drops;
  };

  const std::string dir_;
  const std::string path_;
  const Identity id_;
  Sources sources_;
  Clock& clock_;
  chan::Signal stop_;
  std::thread thread_;

  std::mutex mu_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  bool warned_ ABSL_GUARDED_BY(mu_) = false;
  std::deque<Point> window_ ABSL_GUARDED_BY(mu_);
};

// Writes `contents` to `path` through "<path>.tmp" (mode 0640 whatever the umask, never
// through a symbolic link) and a rename, so that readers never see a partial file.
absl::Status WriteFileAtomically(const std::string& path, std::string_view contents);

}  // namespace rz::status

#endif  // RZ_AGENT_STATUS_WRITER_H_
