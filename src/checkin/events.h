// The event reporter: delivers the events raised inside the agent to the API.
//
// Each event type is sent at once, throttled (at most one per throttle interval, the
// newest pending one sent at the next tick), durable (a failed send is retried every
// durable retry interval until the API accepts it; a newer event of the type replaces the
// one waiting), or both.
//
//   checkin::RegisterThrottle(checkin::kConnectivityEventType);
//   checkin::RegisterDurable(checkin::kConnectivityEventType);
//   checkin::SetDurableEventRetryInterval(absl::Seconds(30));
//   checkin::ApiEventClient api(*client);
//   checkin::Reporter(api, events, subscriber->C(), absl::Hours(1)).Run();
//
//   // in the sender:
//   api::Event e = checkin::ConnectivityEvent(host_id);
//   st.Error(e.uuid);
//   events.Send(std::move(e));
#ifndef RZ_CHECKIN_EVENTS_H_
#define RZ_CHECKIN_EVENTS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "api/client.h"
#include "api/endpoints.h"
#include "core/chan.h"
#include "core/polytick/polytick.h"

namespace rz::checkin {

inline constexpr std::string_view kConnectivityEventType =
    "Intermittent Connectivity to Datacenter!";
inline constexpr std::string_view kConnectivityEventMessage =
    "Experiencing connection timeouts against API - missing data may result.";

// The connectivity event the sender raises after a time-out: level "warn", a fresh
// identifier (its `uuid`), the current Unix second of `clock` as start.
api::Event ConnectivityEvent(uint64_t host_id, polytick::Clock& clock = polytick::RealClock());

// Where the reporter sends events. Implementations must be safe to call from two threads
// (the reporter and its durable task).
class EventClient {
 public:
  virtual ~EventClient() = default;
  // Sends `event`; a status of 300 or more is an error.
  virtual api::ApiResult Create(api::Event& event) = 0;
};

// The API's events service. `client` must outlive it.
class ApiEventClient final : public EventClient {
 public:
  explicit ApiEventClient(api::Client& client) : client_(client) {}
  api::ApiResult Create(api::Event& event) override { return api::CreateEvent(client_, &event); }

 private:
  api::Client& client_;
};

// Which event types are throttled and which durable, and the durable retry interval
// (60 s unless set). Filled before the reporter starts; thread-safe.
class EventTypes {
 public:
  void RegisterThrottle(std::string_view type);
  void RegisterDurable(std::string_view type);
  void SetDurableEventRetryInterval(absl::Duration d);

  bool Throttled(std::string_view type) const;
  bool Durable(std::string_view type) const;
  bool AnyDurable() const;
  absl::Duration DurableRetryInterval() const;

 private:
  mutable absl::Mutex mu_;
  std::set<std::string, std::less<>> throttled_ ABSL_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> durable_ ABSL_GUARDED_BY(mu_);
  absl::Duration retry_ ABSL_GUARDED_BY(mu_) = absl::Seconds(60);
};

// The process-wide event types the agent's reporter uses.
EventTypes& Types();
void RegisterThrottle(std::string_view type);
void RegisterDurable(std::string_view type);
void SetDurableEventRetryInterval(absl::Duration d);

// Sends `event` and logs "created event <uuid>/<start> (<type>)" (INFO) or "error sending
// event to API: <error>" (WARN). Returns whether it was accepted.
bool SendEventToAPI(EventClient& client, api::Event& event);

// The event-reporting task. It reads the events queue and the tick queue (its subscription
// to the shared one-second ticker) and ends when the tick queue is closed, after sending
// every pending throttled event once. While durable types are registered when it starts,
// a durable task runs beside it (its retry ticker on `clock`) and is stopped and waited
// for on every way out.
//
// Run is Start, Step until it returns false, and Finish. Tests call the three themselves
// from one thread to hand it one event or tick at a time.
class Reporter {
 public:
  // Borrows everything; all must outlive the reporter. `finished`, when given, fires on
  // every way out of Run (in Finish).
  Reporter(EventClient& client, chan::Queue<api::Event>& events, chan::Queue<absl::Time>& ticks,
           absl::Duration throttle, chan::Signal* finished = nullptr, EventTypes& types = Types(),
           polytick::Clock& clock = polytick::RealClock());
  // Finishes when Run did not.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Run();

  // Starts the durable task when durable types are registered. Call once, first.
  void Start();
  // Waits for one event or tick and handles it. Returns false once the tick queue is
  // closed (the pending throttled events have then been sent). A durable event without a
  // durable task is a programming error ("Event registered after ReportEvents").
  bool Step();
  // Stops the durable task, waits until it has ended and fires `finished`. Calling it
  // again does nothing.
  void Finish();

 private:
  // The throttling state of one type.
  struct eventReport {
    std::optional<api::Event> event;  // pending
    absl::Time lastSent = absl::InfinitePast();
  };
  class DurableTask;

  // Hands an event to the durable task, waiting while it is busy.
  void ToDurable(api::Event event);

  EventClient& client_;
  chan::Queue<api::Event>& events_;
  chan::Queue<absl::Time>& ticks_;
  const absl::Duration throttle_;
  chan::Signal* const finished_;
  EventTypes& types_;
  polytick::Clock& clock_;

  // Used by the reporter's thread only.
  bool events_open_ = true;
  bool finished_done_ = false;
  std::map<std::string, eventReport, std::less<>> reports_;
  std::unique_ptr<DurableTask> durable_;
};

// The body of the event-reporting task: Reporter(...).Run() with the process-wide types.
void ReportEvents(EventClient& client, chan::Queue<api::Event>& events,
                  chan::Queue<absl::Time>& ticks, absl::Duration throttle,
                  chan::Signal* finished = nullptr);

}  // namespace rz::checkin

#endif  // RZ_CHECKIN_EVENTS_H_
