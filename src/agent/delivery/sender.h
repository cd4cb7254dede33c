// The sender: the one task that posts metric series to the API. It packs the units that
// come still raw, posts them, and after a failure decides their fate: another try through
// the dispatcher, the S3 archive, or (HTTP 413) the archive and smaller payloads from now
// on.
//
//   delivery::Sender s(queues, *client, archive, polytick::RealClock(),
//                      uptime::GetUptimeSeconds, host_id);
//   s.Run(*state);   // returns once the dispatch queue is closed and drained
//
// Threading: Run belongs to the sender task, which alone reads and writes the last-success
// mark. maxMetricsPerPayload is written here (atomically) and read by the dispatcher.
#ifndef RZ_AGENT_DELIVERY_SENDER_H_
#define RZ_AGENT_DELIVERY_SENDER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/time/time.h"
#include "agent/delivery/archive.h"
#include "agent/workunit/workunit.h"
#include "api/client.h"
#include "api/endpoints.h"
#include "checkin/state.h"
#include "core/chan.h"
#include "core/polytick/polytick.h"

namespace rz::delivery {

// More seconds than this without a successful post and the API counts as down: failed
// units go to S3 and no connectivity events are raised.
inline constexpr uint32_t kApiDownSeconds = 600;

// The queues around the sender; owned by the lifecycle, they outlive the task.
struct SenderQueues {
  // From the dispatcher (capacity 2); its closing ends Run once drained.
  chan::Queue<workunit::PendingUnit>& dispatch;
  // Back to the dispatcher (capacity: backlog capacity + 2). The sender waits for room.
  chan::Queue<workunit::PendingUnit>& retries;
  // To the event reporter (capacity 10). The sender waits for room.
  chan::Queue<api::Event>& events;
};

class Sender {
 public:
  // `client` posts the units and supplies the packer; `archive` takes the units the API
  // refuses or cannot get; `clock` times each request and stamps the event; `uptime` is the
  // process uptime counter in seconds (uptime::GetUptimeSeconds in the agent);
  // `own_host_id` is option host-id. Everything borrowed must outlive the sender.
  Sender(SenderQueues queues, api::Client& client, ArchiveRunner& archive, polytick::Clock& clock,
         std::function<uint32_t()> uptime, uint64_t own_host_id);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The task body: handles every unit of the dispatch queue and returns when it is closed
  // and empty. Reports Ok after each successful post and Error after each failure to
  // `state`; does not call state.Exit() (the caller registered the state and ends it).
  void Run(checkin::State& state);

  // The uptime reading at the last successful post; 0 before the first one. Kept across
  // runs of Run. Written by the sender task only; safe to read from any thread.
  uint32_t last_success() const { return last_success_.load(std::memory_order_relaxed); }

 private:
  void Handle(workunit::PendingUnit unit, checkin::State& state);

  SenderQueues q_;
  api::Client& client_;
  workunit::Packer packer_;
  workunit::Unpacker unpacker_;
  ArchiveRunner& archive_;
  polytick::Clock& clock_;
  std::function<uint32_t()> uptime_;
  const uint64_t own_host_id_;
  // Atomic so that tests and the status record may read it from their threads.
  std::atomic<uint32_t> last_success_{0};
};

}  // namespace rz::delivery

#endif  // RZ_AGENT_DELIVERY_SENDER_H_
