// Check-in: once a minute, at a second of the minute chosen per agent, the agent posts its
// identity and the task table to the API, so that the service knows it is alive and how
// each of its tasks is doing. Also the start-up and shutdown events.
//
//   checkin::Setup("ro-zavizuvoda", version, build_version_line, client);
//   checkin::Send(host_id);                                   // one check-in at once
//   checkin::SendStartupEvent(*client, host_id, "ro-zavizuvoda", version);
//   checkin::SendLoop(api_token, host_id, subscriber->C());   // the check-in task's body
//   ...
//   checkin::SendShutdownEvent(*client, host_id, "... stopped: signal received (interrupt)");
//
// Thread safety: the agent status record shares the check-in lock with the task table;
// Send holds it only while copying and calls the API without it.
#ifndef RZ_CHECKIN_CHECKIN_H_
#define RZ_CHECKIN_CHECKIN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "api/client.h"
#include "api/endpoints.h"
#include "core/chan.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/ts.h"

namespace rz::checkin {

inline constexpr std::string_view kStartupEventType = "Agent Startup";
inline constexpr std::string_view kShutdownEventType = "Agent Shutdown";

// The source revision of a build-version line: the text after its last space, or "" when
// the line has no space or its last space is its first character.
std::string RevisionOf(std::string_view build_version);

// Fills the agent status record (process id, version, start time, revision of
// `build_version`, time) and keeps the client, the agent name and the clock for Send and
// SendLoop. Call it once at start-up, before Send. `client` and `clock` must stay valid
// while check-ins are sent.
void Setup(std::string agent_name, std::string version, std::string_view build_version,
           std::shared_ptr<api::Client> client, polytick::Clock& clock = polytick::RealClock());

// Posts one check-in with the current task table and logs "checkin OK", "checkin failed
// with http status <code> <status>" (a status below 300 other than 200, INFO) or "checkin
// failed: <error>" (WARN). A failed check-in is not retried. Sending before Setup is a
// programming error.
void Send(uint64_t host_id);

// The check-in task: checks in at the first tick, then once a minute at a second of the
// minute that depends on the minute, the seed text and the host id.
class CheckinLoop {
 public:
  // `ticks` is the queue of the task's subscription to the shared one-second ticker; it is
  // borrowed and must outlive Run.
  CheckinLoop(std::string_view seed_text, uint64_t host_id, chan::Queue<absl::Time>& ticks);

  // Takes ticks until the queue is closed.
  void Run();

  // Handles one tick: ignored before the next check-in time; else checks in, sets the next
  // time and logs it at DEBUG. Returns whether it checked in.
  bool OnTick(absl::Time tick);

  // The low 32 bits of IDFromString("<seed text>:<host id>").
  uint32_t seed() const { return seed_; }
  // The next check-in time; zero before the first check-in.
  ts::Ts next() const { return next_; }

 private:
  const uint64_t host_id_;
  chan::Queue<absl::Time>& ticks_;
  const uint32_t seed_;
  ts::Ts next_;
};

// The body of the check-in task: CheckinLoop(seed_text, host_id, ticks).Run().
void SendLoop(std::string_view seed_text, uint64_t host_id, chan::Queue<absl::Time>& ticks);

// Sends the "Agent Startup" event ("<agent> starting version <version>") and logs "sent
// agent startup event to API" or "could not send agent startup event to API". No retry.
void SendStartupEvent(api::Client& client, uint64_t host_id, std::string_view agent_name,
                      std::string_view version, polytick::Clock& clock = polytick::RealClock());

// Logs "sending shutdown event", sends the "Agent Shutdown" event with `message` and, on
// failure, logs "could not send shutdown event: <error>". No retry. Returns whether the API
// accepted the event.
bool SendShutdownEvent(api::Client& client, uint64_t host_id, std::string_view message,
                       polytick::Clock& clock = polytick::RealClock());

}  // namespace rz::checkin

#endif  // RZ_CHECKIN_CHECKIN_H_
