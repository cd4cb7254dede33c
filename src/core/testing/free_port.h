// A port on 127.0.0.1 that was free a moment ago, for tests. It may be taken by the time it
// is used; tests that can should listen on port 0 instead.
//
//   int port = rz::testing::FreePort();              // TCP
//   int udp = rz::testing::FreePort(SOCK_DGRAM);
#ifndef RZ_CORE_TESTING_FREE_PORT_H_
#define RZ_CORE_TESTING_FREE_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/fd.h"

namespace rz::testing {

// 0 when no socket could be bound.
inline int FreePort(int type = SOCK_STREAM) {
  platform::UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

}  // namespace rz::testing

#endif  // RZ_CORE_TESTING_FREE_PORT_H_
