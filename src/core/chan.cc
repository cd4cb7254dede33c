#include "core/chan.h"

#include <atomic>
#include <vector>

namespace rz::chan {

namespace {
// Rotates the first case tried so that no ready case is starved.
std::atomic<unsigned> g_rotation{0};
}  // namespace

void SetBlockRecorder(BlockRecorder r) {
  internal::g_block_recorder.store(r, std::memory_order_relaxed);
}

int Select::TryAll() {
  const size_t n = cases_.size();
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start_ + k) % n;
    if (cases_[i].try_fire()) return static_cast<int>(i);
  }
  return kTimedOut;
}

int Select::Wait() {
  if (cases_.empty() && !deadline_) Panic("select with no case and no deadline");
  start_ = g_rotation.fetch_add(1, std::memory_order_relaxed);
  int fired = TryAll();
  if (fired != kTimedOut) return fired;
  internal::BlockTimer blocked;
  internal::Waiter waiter;
  // Unregistered on every way out: a send case on a closed queue fails from TryAll.
  struct Registration {
    std::vector<Case>& cases;
    internal::Waiter* waiter;
    ~Registration() {
      for (auto& c : cases) c.remove(waiter);
    }
  };
  Registration registered{cases_, &waiter};
  for (auto& c : cases_) c.add(&waiter);
  for (;;) {
    // Try again after registering: a send between the first try and the registration
    // would otherwise go unnoticed.
    fired = TryAll();
    if (fired != kTimedOut) break;
    if (deadline_ && Clock::now() >= *deadline_) break;
    if (!waiter.WaitUntil(deadline_)) {
      fired = TryAll();
      break;
    }
  }
  return fired;
}

}  // namespace rz::chan
