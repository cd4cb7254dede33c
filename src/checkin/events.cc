/*
 * Passes queued events on to the API. Reporter::Step takes one event or one tick at a time:
 * throttled types wait in reports_ for a tick, durable types go to DurableTask, which retries on a
 * thread and ticker of its own, and the rest are sent at once. A closed event queue leaves the
 * ticks running; a closed tick queue flushes what is pending and ends Run. The first durable type
 * and the retry interval must be set before Start, which reads them once to create the durable
 * task.
 */
#include "checkin/events.h"

#include <memory>
#include <thread>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "core/panic.h"
#include "core/telemetry/ts.h"
#include "log/log.h"

namespace rz::checkin {

api::Event ConnectivityEvent(uint64_t host_id, polytick::Clock& clock) {
  api::Event e;
  e.start = ts::FromTime(clock.Now()).seconds();
  e.uuid = api::Rand();
  e.host = host_id;
  e.type = std::string(kConnectivityEventType);
  e.level = "warn";
  e.message = std::string(kConnectivityEventMessage);
  return e;
}

void EventTypes::RegisterThrottle(std::string_view type) {
  absl::MutexLock l(&mu_);
  throttled_.emplace(type);
}
void EventTypes::RegisterDurable(std::string_view type) {
  absl::MutexLock l(&mu_);
  durable_.emplace(type);
}
void EventTypes::SetDurableEventRetryInterval(absl::Duration d) {
  absl::MutexLock l(&mu_);
  retry_ = d;
}
bool EventTypes::Throttled(std::string_view type) const {
  absl::MutexLock l(&mu_);
  return throttled_.find(type) != throttled_.end();
}
bool EventTypes::Durable(std::string_view type) const {
  absl::MutexLock l(&mu_);
  return durable_.find(type) != durable_.end();
}
bool EventTypes::AnyDurable() const {
  absl::MutexLock l(&mu_);
  return !durable_.empty();
}
absl::Duration EventTypes::DurableRetryInterval() const {
  absl::MutexLock l(&mu_);
  return retry_;
}

EventTypes& Types() {
  static EventTypes* types = new EventTypes;
  return *types;
}
void RegisterThrottle(std::string_view type) { Types().RegisterThrottle(type); }
void RegisterDurable(std::string_view type) { Types().RegisterDurable(type); }
void SetDurableEventRetryInterval(absl::Duration d) { Types().SetDurableEventRetryInterval(d); }

bool SendEventToAPI(EventClient& client, api::Event& event) {
  api::ApiResult res = client.Create(event);
  if (!res.ok()) {
    log::Warnln("error sending event to API:", res.status);
    return false;
  }
  log::Printf("created event %s/%d (%s)", event.uuid, event.start, event.type);
  return true;
}

// The durable task: sends what the reporter hands over and keeps the newest undelivered
// event of each type for a retry at every tick of its own ticker (period: the retry
// interval). Ends when the durable queue is closed; undelivered events are then dropped.
class Reporter::DurableTask {
 public:
  DurableTask(EventClient& client, absl::Duration retry, polytick::Clock& clock)
      : thread_([this, &client, retry, &clock] { scheduleEventDurable(client, retry, clock); }) {}
  // Stops the task and waits for it.
  ~DurableTask() {
    // Closing the queue makes the task's receive come back empty, which is its only way out. The
    // destructor therefore also waits for an API call in progress.
    queue_.Close();
    finished_.Wait();
    thread_.join();
  }

  // Waits while the task holds an event it has not yet taken.
  void Send(api::Event event) { queue_.Send(std::move(event)); }

 private:
  void scheduleEventDurable(EventClient& client, absl::Duration retry, polytick::Clock& clock) {
    // Declared first so that it runs last: the signal fires after the ticker has been unsubscribed
    // and stopped.
    absl::Cleanup fire = [this] { finished_.Fire(); };
    std::unique_ptr<polytick::Ticker> ticker =
        polytick::New(retry, -absl::Nanoseconds(1), clock);  // first tick one period from now
    std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("scheduleEventDurable");
    absl::Cleanup stop = [&] {
      sub->Unsubscribe();
      ticker->Stop();
    };
    chan::Queue<absl::Time>& ticks = sub->C();
    bool ticks_open = true;
    std::map<std::string, api::Event> undelivered;
    while (true) {
      std::optional<api::Event> event;
      std::optional<absl::Time> tick;
      chan::Select select;
      select.Receive(queue_, &event);
      // A closed queue would be ready at every turn and make the loop spin, so it is left out from
      // then on.
      if (ticks_open) select.Receive(ticks, &tick);
      if (select.Wait() == 0) {
        if (!event) return;  // the reporter has ended
        // Create gets a non-const reference, so a copy is taken first and the event is kept as it
        // arrived. A later failure of the same type replaces the kept one; a later success leaves
        // it for the next tick.
        api::Event copy = *event;
        if (!SendEventToAPI(client, *event)) undelivered[copy.type] = std::move(copy);
        continue;
      }
      if (!tick) {
        ticks_open = false;  // not expected: the ticker lives as long as this task
        continue;
      }
      for (auto it = undelivered.begin(); it != undelivered.end();) {
        if (SendEventToAPI(client, it->second)) {
          it = undelivered.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  chan::Queue<api::Event> queue_{1};
  chan::Signal finished_;
  std::thread thread_;  // last: starts once the queue and the signal exist
};

Reporter::Reporter(EventClient& client, chan::Queue<api::Event>& events,
                   chan::Queue<absl::Time>& ticks, absl::Duration throttle, chan::Signal* finished,
                   EventTypes& types, polytick::Clock& clock)
    : client_(client),
      events_(events),
      ticks_(ticks),
      throttle_(throttle),
      finished_(finished),
      types_(types),
      clock_(clock) {}

Reporter::~Reporter() { Finish(); }

void Reporter::Run() {
  Start();
  absl::Cleanup finish = [this] { Finish(); };
  while (Step()) {
  }
}

void Reporter::Start() {
  if (types_.AnyDurable()) {
    durable_ = std::make_unique<DurableTask>(client_, types_.DurableRetryInterval(), clock_);
  }
}

// Run's cleanup and the destructor both get here, so the flag turns the second call into a no-op.
// The durable task is joined before the signal fires, so whoever waits for the signal knows that
// its sending is over.
void Reporter::Finish() {
  if (finished_done_) return;
  finished_done_ = true;
  durable_.reset();
  if (finished_ != nullptr) finished_->Fire();
}

// Start makes the task only if some durable type is known by then; a first one registered later
// ends here in a panic.
void Reporter::ToDurable(api::Event event) {
  if (durable_ == nullptr) Panic("Event registered after ReportEvents");
  durable_->Send(std::move(event));
}

bool Reporter::Step() {
  std::optional<api::Event> event;
  std::optional<absl::Time> tick;
  bool is_tick = true;
  if (events_open_) {
    is_tick = chan::Select().Receive(events_, &event).Receive(ticks_, &tick).Wait() == 1;
  } else {
    tick = ticks_.Receive();
  }
  if (!is_tick) {
    if (!event) {
      events_open_ = false;  // from now on only ticks
    } else if (types_.Throttled(event->type)) {
      // Throttled is asked before Durable, so a type that is both waits here first and goes to the
      // durable task at a tick.
      reports_[event->type].event = std::move(*event);  // replaces a pending one
    } else if (types_.Durable(event->type)) {
      ToDurable(std::move(*event));
    } else {
      SendEventToAPI(client_, *event);
    }
    return true;
  }
  const bool closed = !tick;
  for (auto& [type, report] : reports_) {
    if (!report.event) continue;
    // With a throttle of 60 s and a last send at 100 s, a tick at 160 s sends nothing (60 > 60 is
    // false) and one at 161 s does. A closed tick queue skips the comparison, so pending events
    // still go out.
    if (closed || *tick - report.lastSent > throttle_) {
      if (types_.Durable(type)) {
        ToDurable(std::move(*report.event));
      } else {
        SendEventToAPI(client_, *report.event);
      }
      if (!closed) report.lastSent = *tick;
    }
    // The slot is emptied in either case: an event that comes too soon is dropped at this tick,
    // not held for a later one.
    report.event.reset();
  }
  return !closed;
}

void ReportEvents(EventClient& client, chan::Queue<api::Event>& events,
                  chan::Queue<absl::Time>& ticks, absl::Duration throttle, chan::Signal* finished) {
  Reporter(client, events, ticks, throttle, finished).Run();
}

}  // namespace rz::checkin
