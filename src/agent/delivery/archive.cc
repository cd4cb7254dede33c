#include "agent/delivery/archive.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/panic.h"
#include "log/log.h"

namespace rz::delivery {

struct ArchiveRunner::Shared {
  explicit Shared(Archiver a) : archiver(std::move(a)) {}
  const Archiver archiver;
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // guarded by mu
};

ArchiveRunner::ArchiveRunner(Archiver archiver)
    : shared_(std::make_shared<Shared>(std::move(archiver))) {}

void ArchiveRunner::Start(std::vector<series::HostMetrics> list, std::string label) {
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    ++shared_->running;
  }
  std::thread([shared = shared_, list = std::move(list), label = std::move(label)]() mutable {
    try {
      shared->archiver(std::move(list), label);
    } catch (...) {
      // A failure here must not end the process: the series are lost either way, and the
      // task that handed them over has moved on.
      log::Warnf("%s: archiving failed unexpectedly: %s", label, DescribeCurrentException());
    }
    std::lock_guard<std::mutex> l(shared->mu);
    if (--shared->running == 0) shared->idle.notify_all();
  }).detach();
}

void ArchiveRunner::RunHere(std::vector<series::HostMetrics> list, std::string label) {
  shared_->archiver(std::move(list), std::move(label));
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
