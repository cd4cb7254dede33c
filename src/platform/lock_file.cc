#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace rz::platform {
namespace {

absl::Status Errno(const std::string& op, const std::string& path, int err) {
  return absl::Status(absl::ErrnoToStatusCode(err),
                      absl::StrCat(op, " ", path, ": ", std::strerror(err)));
}

}  // namespace

absl::Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return absl::InvalidArgumentError("mkdir : empty path");
  // Each prefix ending before a "/" (and the whole path) is created in turn.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Errno("mkdir", part, ENOTDIR);
    }
    return Errno("mkdir", part, err);
  }
  return absl::OkStatus();
}

absl::StatusOr<int> OpenLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return Errno("open", path, errno);
  return fd;
}

absl::Status LockFileNoBlock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return absl::FailedPreconditionError("Cannot lock file");
    return absl::Status(absl::ErrnoToStatusCode(errno),
                        absl::StrCat("flock: ", std::strerror(errno)));
  }
  return absl::OkStatus();
}

}  // namespace rz::platform
