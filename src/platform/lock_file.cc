/*
 * Prepares and takes a lock file in steps that the caller runs in order: MakeDirs, OpenLockFile,
 * then LockFileNoBlock on the returned descriptor. OpenLockFile keeps the directory open while it
 * checks it and creates the file relative to that descriptor, so renaming the path in between
 * cannot redirect it. On failure it closes what it opened; on success only the file's descriptor
 * stays open, and the caller keeps it open to keep the lock.
 */
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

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
    // For "/a/b" a directory is made at i = 2 ("/a") and i = 4 ("/a/b"); starting at 1 skips the
    // empty prefix before a leading "/".
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    // Saved because stat() below may overwrite errno.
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

absl::StatusOr<int> OpenLockFile(const std::string& dir, const std::string& name) {
  const std::string path = absl::StrCat(dir, "/", name);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Errno("open", dir, errno);
  // Checked on the open directory, so that what is checked is what the file is made in.
  struct stat ds;
  if (::fstat(dir_fd, &ds) != 0) {
    const int err = errno;
    ::close(dir_fd);
    return Errno("stat", dir, err);
  }
  const uid_t me = ::geteuid();
  if (ds.st_uid != me && ds.st_uid != 0) {
    ::close(dir_fd);
    return absl::PermissionDeniedError(absl::StrFormat(
        "%s is owned by uid %d, not by this user (uid %d) or root", dir, ds.st_uid, me));
  }
  // The sticky bit does not help: mode 01777 still has S_IWOTH set and is refused.
  if ((ds.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(dir_fd);
    return absl::PermissionDeniedError(
        absl::StrFormat("%s can be written by other users (mode %04o)", dir, ds.st_mode & 07777));
  }
  struct stat ls;
  // A failed fstatat is not an error here: the file may be missing, and openat then creates it or
  // reports the cause.
  if (::fstatat(dir_fd, name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(ls.st_mode)) {
    ::close(dir_fd);
    return absl::PermissionDeniedError(
        absl::StrCat(path, S_ISLNK(ls.st_mode) ? " is a symbolic link" : " is not a regular file"));
  }
  // Without following a final symbolic link, and without blocking on a FIFO or a device
  // put there between the check above and the open.
  const int fd = ::openat(dir_fd, name.c_str(),
                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0400);
  const int err = errno;
  ::close(dir_fd);
  if (fd < 0) {
    // O_NOFOLLOW makes openat fail with ELOOP when the name became a link after the fstatat check.
    if (err == ELOOP) return absl::PermissionDeniedError(path + " is a symbolic link");
    return Errno("open", path, err);
  }
  struct stat fs;
  // Checked again on the open descriptor, since the name may have changed after fstatat.
  if (::fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode)) {
    ::close(fd);
    return absl::PermissionDeniedError(path + " is not a regular file");
  }
  return fd;
}

absl::Status LockFileNoBlock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return absl::FailedPreconditionError("Cannot lock file");
    return absl::InternalError(absl::StrCat("flock: ", std::strerror(errno)));
  }
  return absl::OkStatus();
}

}  // namespace rz::platform
