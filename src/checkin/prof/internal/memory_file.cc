/*
 * Wraps a memfd so that code needing a path can write through /proc/self/fd, while the owner reads
 * or empties the same memory by descriptor.
 */
#include "checkin/prof/internal/memory_file.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "absl/strings/str_cat.h"

namespace rz::prof::internal {
namespace {

absl::Status ErrnoError(int err, const char* what) {
  return absl::Status(absl::ErrnoToStatusCode(err), absl::StrCat(what, ": ", std::strerror(err)));
}

}  // namespace

absl::StatusOr<std::unique_ptr<MemoryFile>> MemoryFile::Create(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "memfd_create");
  return std::unique_ptr<MemoryFile>(new MemoryFile(fd));
}

MemoryFile::MemoryFile(int fd) : fd_(fd), path_(absl::StrCat("/proc/self/fd/", fd)) {}

MemoryFile::~MemoryFile() { close(fd_); }

absl::StatusOr<std::string> MemoryFile::ReadAll() const {
  std::string out;
  char buf[1 << 16];
  off_t at = 0;
  for (;;) {
    // The explicit offset makes each call start at byte 0 and leaves the descriptor's own position
    // unmoved.
    ssize_t n = pread(fd_, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "reading the profile");
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

absl::Status MemoryFile::Truncate() {
  // Only the size changes: a writer still open without O_APPEND keeps its offset, so its next
  // write leaves zeros in front.
  if (ftruncate(fd_, 0) != 0) return ErrnoError(errno, "emptying the profile");
  return absl::OkStatus();
}

}  // namespace rz::prof::internal
