/*
 * Posts the agent's status with its task table to the API and sends the start-up and shutdown
 * events. Setup fills one process-wide record under the check-in lock; Send refreshes its time,
 * copies it together with the task table and makes the HTTP call after letting the lock go.
 * CheckinLoop turns ticks into Send calls and works out the next time from Setup's clock, so Setup
 * must come first. The event functions do not need it: their client and clock are passed in.
 */
#include "checkin/checkin.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "checkin/ident.h"
#include "checkin/internal/lock.h"
#include "checkin/state.h"
#include "core/panic.h"
#include "core/text.h"
#include "log/log.h"

namespace rz::checkin {

namespace {

// The agent status record and what Setup keeps, guarded by the check-in lock.
struct Record {
  int64_t pid = 0;
  std::string version;
  uint32_t started = 0;
  std::string sha;
  uint32_t ts = 0;
  std::shared_ptr<api::Client> client;
  std::string agent_name;
  polytick::Clock* clock = nullptr;
};

// Allocated once and not freed, so no destructor runs at exit while another thread may still send.
Record& TheRecord() ABSL_EXCLUSIVE_LOCKS_REQUIRED(internal::CheckinLock()) {
  static Record* r = new Record;
  return *r;
}

polytick::Clock& SetupClock() {
  absl::MutexLock l(&internal::CheckinLock());
  polytick::Clock* c = TheRecord().clock;
  if (c == nullptr) Panic("checkin: used before Setup");
  return *c;
}

api::Event NewEvent(polytick::Clock& clock, uint64_t host_id, std::string_view type,
                    std::string message) {
  api::Event e;
  e.start = ts::FromTime(clock.Now()).seconds();
  e.uuid = api::Rand();
  e.host = host_id;
  e.type = std::string(type);
  e.level = "info";
  e.message = std::move(message);
  return e;
}

}  // namespace

std::string RevisionOf(std::string_view build_version) {
  // For "a b c" the last space is at 3 and the result is "c"; for "trailing " it is at 8, and
  // substr(9), at the very end, gives "".
  size_t last = build_version.rfind(' ');
  if (last == std::string_view::npos || last == 0) return "";
  return std::string(build_version.substr(last + 1));
}

void Setup(std::string agent_name, std::string version, std::string_view build_version,
           std::shared_ptr<api::Client> client, polytick::Clock& clock) {
  std::string sha = RevisionOf(build_version);
  const uint32_t now = ts::FromTime(clock.Now()).seconds();
  absl::MutexLock l(&internal::CheckinLock());
  Record& r = TheRecord();
  r.pid = getpid();
  r.version = std::move(version);
  r.started = now;
  r.sha = std::move(sha);
  r.ts = now;
  // A null client lets go of the kept one; Send then panics until another Setup gives a new one.
  r.client = std::move(client);
  r.agent_name = std::move(agent_name);
  r.clock = &clock;
}

void Send(uint64_t host_id) {
  Record copy;
  std::vector<AgentTaskStatus> tasks;
  {
    absl::MutexLock l(&internal::CheckinLock());
    Record& r = TheRecord();
    if (r.client == nullptr) Panic("checkin: Send before Setup");
    r.ts = ts::FromTime(r.clock->Now()).seconds();
    // The copy shares ownership of the client, so a Setup during the call below cannot destroy it.
    // The table is taken under the same lock, so it belongs to the time in ts.
    copy = r;
    tasks = internal::TaskTableLocked();
  }
  api::ApiResult res = api::CheckIn(*copy.client, host_id, copy.agent_name, copy.pid, copy.version,
                                    copy.started, copy.sha, copy.ts, tasks);
  if (!res.ok()) {
    log::Warnln("checkin failed:", res.status);
  } else if (res.response && res.response->status_code != 200) {
    log::Println("checkin failed with http status", res.response->status_code,
                 res.response->status);
  } else {
    log::Println("checkin OK");
  }
}

CheckinLoop::CheckinLoop(std::string_view seed_text, uint64_t host_id,
                         chan::Queue<absl::Time>& ticks)
    : host_id_(host_id),
      ticks_(ticks),
      seed_(static_cast<uint32_t>(IDFromString(absl::StrFormat("%s:%d", seed_text, host_id)))) {}

void CheckinLoop::Run() {
  while (std::optional<absl::Time> tick = ticks_.Receive()) OnTick(*tick);
}

bool CheckinLoop::OnTick(absl::Time tick) {
  // next_ is zero until the first check-in, so the first tick passes whatever its time.
  if (next_ != ts::Ts() && ts::FromTime(tick) < next_) return false;
  Send(host_id_);
  // The clock is read after Send, so the time the call took counts, and a failed check-in waits
  // for the next time as well. At 1700000000, 20 s past the minute, Ceil(60) gives 1700000040 and
  // next_ falls between 1700000040 and 1700000099.
  const ts::Ts base = ts::FromTime(SetupClock().Now()).Ceil(60);
  next_ = base.RandomlyWithin(60, {seed_});
  log::Debugln("\tCheckin done! Go again at", FormatTimeText(next_.Time(), absl::UTCTimeZone()));
  return true;
}

void SendLoop(std::string_view seed_text, uint64_t host_id, chan::Queue<absl::Time>& ticks) {
  CheckinLoop(seed_text, host_id, ticks).Run();
}

void SendStartupEvent(api::Client& client, uint64_t host_id, std::string_view agent_name,
                      std::string_view version, polytick::Clock& clock) {
  api::Event e = NewEvent(clock, host_id, kStartupEventType,
                          absl::StrFormat("%s starting version %s", agent_name, version));
  if (api::CreateEvent(client, &e).ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

bool SendShutdownEvent(api::Client& client, uint64_t host_id, std::string_view message,
                       polytick::Clock& clock) {
  log::Println("sending shutdown event");
  api::Event e = NewEvent(clock, host_id, kShutdownEventType, std::string(message));
  api::ApiResult res = api::CreateEvent(client, &e);
  // Success adds no log line here, unlike at start-up; the caller learns of it from the result.
  if (!res.ok()) log::Println("could not send shutdown event:", res.status);
  return res.ok();
}

}  // namespace rz::checkin
