#include "agent/delivery/archive.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "log/log.h"
#include "platform/memory.h"

namespace rz::delivery {

struct ArchiveRunner::Shared {
  explicit Shared(Archiver a) : archiver(std::move(a)) {}
  const Archiver archiver;
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // guarded by mu
  // The threads started, by number; those that ended are listed in `ended` until joined.
  std::map<uint64_t, std::thread> threads;  // guarded by mu
  std::vector<uint64_t> ended;              // guarded by mu
  uint64_t next = 0;                        // guarded by mu
};

ArchiveRunner::ArchiveRunner(Archiver archiver)
    : shared_(std::make_shared<Shared>(std::move(archiver))) {}

ArchiveRunner::~ArchiveRunner() {
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    threads.swap(shared_->threads);
  }
  for (auto& [n, t] : threads) t.join();
}

void ArchiveRunner::Start(workunit::PendingUnit unit, workunit::Unpacker unpacker,
                          std::string label) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    for (uint64_t n : shared_->ended) {
      auto it = shared_->threads.find(n);
      done.push_back(std::move(it->second));
      shared_->threads.erase(it);
    }
    shared_->ended.clear();
    ++shared_->running;
    const uint64_t n = shared_->next++;
    // Under the lock: the thread cannot report its end before it is in the map.
    shared_->threads.emplace(
        n, std::thread([shared = shared_, n, unit = std::move(unit), unpacker = std::move(unpacker),
                        label = std::move(label)]() mutable {
          try {
            // The unit is this task's alone: a raw one hands over its list.
            shared->archiver([&] { return std::move(unit).TakeRaw(unpacker); }, label);
            platform::ReturnFreeHeapMemory();
          } catch (...) {
            // A failure here must not end the process: the series are lost
            // either way, and the task that handed them over has moved on.
            log::Warnf("%s: archiving failed unexpectedly: %s", label, DescribeCurrentException());
          }
          std::lock_guard<std::mutex> l(shared->mu);
          shared->ended.push_back(n);
          if (--shared->running == 0) shared->idle.notify_all();
        }));
  }
  // Those have ended (or are about to: they have left the archiver).
  for (std::thread& t : done) t.join();
}

void ArchiveRunner::RunHere(const workunit::PendingUnit& unit, const workunit::Unpacker& unpacker,
                            std::string label) {
  shared_->archiver([&] { return unit.GetRaw(unpacker); }, std::move(label));
  platform::ReturnFreeHeapMemory();
}

bool ArchiveRunner::WaitIdle(absl::Duration timeout) {
  std::unique_lock<std::mutex> l(shared_->mu);
  return shared_->idle.wait_for(l, absl::ToChronoNanoseconds(timeout),
                                [&] { return shared_->running == 0; });
}

int ArchiveRunner::Running() const {
  std::lock_guard<std::mutex> l(shared_->mu);
  return shared_->running;
}

}  // namespace rz::delivery
