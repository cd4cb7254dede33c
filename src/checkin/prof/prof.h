// Profile upload: samples one kind of runtime profile of the agent itself at a fixed
// interval and posts each profile to the API (SendProfile).
//
//   option = kind "/" interval          e.g. "cpu/30s", "threads/5m"
//   kind   = "cpu" | "heap" | "block" | "mutex" | "threads" | "threadcreate"
//
//   cpu           processor time during each interval (gperftools CPU profiler)
//   heap          allocations and live memory at the end of each interval (gperftools heap
//                 profiler; needs tcmalloc, which the sanitizer build leaves out)
//   block         time spent blocked on queues, signals and Select, sampled at 10 ns
//   mutex         contended absl::Mutex releases, one in 10 sampled
//   threads       the stacks of every thread at the end of each interval
//   threadcreate  where every thread was created (recorded for the whole run)
//
// cpu and heap are gperftools' own formats; block and mutex the text contention format
// (internal/contention.h); threads and threadcreate the text formats of
// internal/threads.h. google-pprof reads all but the last two.
//
//   prof::ProfileTask task(*client, host_id, "ro-zavizuvoda", "cpu/30s", polytick::RealClock());
//   absl::Status s = task.Run(stop);   // returns on failure, or OK once `stop` fires
//
// The profiling switches are process-wide: one task runs at a time, and a second one fails
// at once. Every switch the task makes is undone on every way out of Run (stop, failure, or
// an unexpected failure unwinding through it).
#ifndef RZ_CHECKIN_PROF_PROF_H_
#define RZ_CHECKIN_PROF_PROF_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "api/client.h"
#include "core/chan.h"
#include "core/polytick/polytick.h"

namespace rz::prof {

// The sampling rates made while a block or mutex profile runs.
inline constexpr int64_t kBlockRateNanos = 10;
inline constexpr int kMutexFraction = 10;

// A parsed `profiling` option.
struct Option {
  std::string kind;
  absl::Duration interval;
};

// Splits and checks `option`. Errors (InvalidArgument), in the order they are checked:
//   "prof: option '<option>' isn't type/duration"        not exactly two parts
//   "prof: bad duration in option '<option>': <why>"     the interval does not parse, or is
//                                                        not above zero
//   "prof: bad profile type in option '<option>'"        an unknown kind
absl::StatusOr<Option> ParseOption(absl::string_view option);

// True when this build can take profiles of `kind` (heap needs tcmalloc).
bool KindAvailable(absl::string_view kind);

// The body of the profile task.
class ProfileTask {
 public:
  // `client` and `clock` must outlive Run.
  ProfileTask(api::Client& client, uint64_t host_id, std::string agent, std::string option,
              polytick::Clock& clock);

  // Parses the option, logs "will send <kind> profile every <interval>", makes the kind's
  // set-up and then, once per interval: takes the profile, sends it and logs "sent <kind>
  // profile" (INFO) or "error sending <kind> profile: <error>" (WARN). Returns the error
  // that ended the task (the option errors of ParseOption, "prof: error starting CPU
  // profile: <why>", "prof: another profile is running", or the heap kind in a build
  // without tcmalloc), or OK once `stop` has fired.
  absl::Status Run(chan::Signal& stop);

 private:
  api::Client& client_;
  const uint64_t host_id_;
  const std::string agent_;
  const std::string option_;
  polytick::Clock& clock_;
};

}  // namespace rz::prof

#endif  // RZ_CHECKIN_PROF_PROF_H_
