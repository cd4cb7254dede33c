/*
 * Keeps the network layer's logger in one atomic pointer; while it is null, lines go to
 * process_log.
 */
#include "net/net_log.h"

#include <atomic>

#include "log/log.h"

namespace rz::net {
namespace {
log::Logger process_log;
std::atomic<rz::Logger*> current{nullptr};
}  // namespace

void SetLogger(rz::Logger* logger) { current.store(logger, std::memory_order_release); }

rz::Logger& NetLogger() {
  rz::Logger* l = current.load(std::memory_order_acquire);
  return l != nullptr ? *l : process_log;
}

}  // namespace rz::net
