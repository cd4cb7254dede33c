#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "absl/strings/str_cat.h"

namespace rz::platform {
namespace {

// The write end of the self-pipe; the handler only writes one byte to it.
std::atomic<int> signal_pipe_write{-1};

void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  const int fd = signal_pipe_write.load();
  if (fd >= 0) {
    // A full pipe (hundreds of unread signals) drops this one, like a full queue.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

absl::Status NotifyTerminationSignals(std::function<void(int)> deliver) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) {
    return absl::FailedPreconditionError("termination signals are already delivered");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return absl::InternalError(absl::StrCat("pipe: ", std::strerror(errno)));
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal_pipe_write.store(fds[1]);
  // The reader lives for the rest of the process, like the delivery it serves.
  std::thread([read_fd = fds[0], deliver = std::move(deliver)] {
    for (;;) {
      unsigned char b;
      const ssize_t n = ::read(read_fd, &b, 1);
      if (n == 1) {
        deliver(b);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return absl::InternalError(absl::StrCat("sigaction: ", std::strerror(errno)));
    }
  }
  return absl::OkStatus();
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      return absl::StrCat("signal ", sig);
  }
}

}  // namespace rz::platform
