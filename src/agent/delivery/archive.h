// Where delivery sends the units it gives up on: the archiver (in the agent, the S3
// archive's timedDumpToS3) run either in a task of its own or in the caller's task.
//
//   delivery::ArchiveRunner archive([](const delivery::UnitSeries& series, std::string label) {
//     s3dump::timedDumpToS3(settings, series, label);
//   });
//   archive.Start(std::move(unit), unpacker, "queuePending");   // returns at once
//   archive.RunHere(unit, unpacker, "sender(tout)");            // waits for the upload
//   ...
//   archive.WaitIdle(absl::Seconds(2));   // at shutdown: let running uploads finish
//
// The unit's series are made only when the archiver asks for them, and for Start in the
// archive's own task: unpacking a packed unit (inflating and parsing its JSON) costs about
// what packing it did, which the dispatcher cannot spare when it pushes units out of a full
// pending list every minute, and which is wasted when there is nowhere to archive to.
//
// The archiver logs its own outcome; nothing here retries. After each archive the heap's free
// pages go back to the system: an archive of a backlog builds its whole body in memory, far
// more than the agent otherwise holds, and the heap would keep that peak for good.
#ifndef RZ_AGENT_DELIVERY_ARCHIVE_H_
#define RZ_AGENT_DELIVERY_ARCHIVE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "agent/workunit/workunit.h"
#include "series/series.h"

namespace rz::delivery {

// The series of the unit being archived, unpacked when called (once per archive; a call may
// raise rz::Failure "GetRaw unpack failed: ..." for bytes that do not unpack).
using UnitSeries = std::function<std::vector<series::HostMetrics>()>;

// Archives one unit's series under a label naming the caller ("queuePending",
// "pushToFront", "sender", "sender(tout)"). A plain blocking call that logs its outcome;
// it must be safe to run from several threads at once.
using Archiver = std::function<void(const UnitSeries& series, std::string label)>;

// Runs the archiver for the dispatcher and the sender.
//
// Start runs each archive in a thread of its own, so that neither task waits for S3. The
// runner owns those threads: it joins those that have ended as it starts new ones, and its
// destructor waits for the rest, so that no archive outlives the runner and the archiver
// it was given. (The agent's runner lives until the process ends: shutdown decides how long
// to wait with WaitIdle, and an upload still running when the process exits is cut off, as
// it would be in any task of the process.)
//
// Thread-safe.
class ArchiveRunner {
 public:
  explicit ArchiveRunner(Archiver archiver);
  ArchiveRunner(const ArchiveRunner&) = delete;
  ArchiveRunner& operator=(const ArchiveRunner&) = delete;
  // Waits for every task started by Start.
  ~ArchiveRunner();

  // Starts a new task that archives `unit` and returns at once; a packed unit is unpacked
  // with `unpacker` there, if the archiver asks for its series. An unexpected failure of the
  // archiver or the unpacker (an exception) is logged at WARN and ends only that task.
  void Start(workunit::PendingUnit unit, workunit::Unpacker unpacker, std::string label);
  // The same for a list of series.
  void Start(std::vector<series::HostMetrics> list, std::string label) {
    Start(workunit::PendingUnit(std::move(list)), nullptr, std::move(label));
  }

  // Archives `unit` in the calling task and returns when the archiver has.
  void RunHere(const workunit::PendingUnit& unit, const workunit::Unpacker& unpacker,
               std::string label);

  // Waits until no task started by Start is running, or `timeout` has passed. Returns
  // whether none is running.
  bool WaitIdle(absl::Duration timeout);

  // Tasks started by Start that have not ended yet.
  int Running() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace rz::delivery

#endif  // RZ_AGENT_DELIVERY_ARCHIVE_H_
