/*
 * Stores the new descriptor in fd_ before closing the one it replaces.
 */
#include "platform/fd.h"

#include <unistd.h>

namespace rz::platform {

int UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  if (old < 0) return 0;
  return ::close(old);
}

}  // namespace rz::platform
