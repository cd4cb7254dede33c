// The single-instance lock file: an exclusive, non-blocking flock on a file that is kept
// open for the life of the process.
//
//   RETURN_IF_ERROR(platform::MakeDirs("/var/lock/halvora", 0755));
//   ASSIGN_OR_RETURN(int fd, platform::OpenLockFile("/var/lock/halvora", "ro-zavizuvoda_42"));
//   RETURN_IF_ERROR(platform::LockFileNoBlock(fd));   // held until the process ends
//
// The lock directory may sit below a world-writable one (/var/lock): the file is opened
// only in a directory that no other user can change, and never through a symbolic link.
#ifndef RZ_PLATFORM_LOCK_FILE_H_
#define RZ_PLATFORM_LOCK_FILE_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace rz::platform {

// Creates `dir` and its missing parents with permissions `mode` (before the process's
// mask). An existing directory is fine; an existing file of another kind is an error.
absl::Status MakeDirs(const std::string& dir, unsigned mode);

// Opens the file `name` in the directory `dir` for reading, creating it with permissions
// 0400 when missing. The descriptor is closed on exec and belongs to the caller.
// Refuses (PermissionDenied, with a text naming the path and the reason):
//   - a directory owned by a user other than the caller and root ("<dir> is owned by uid
//     N, not by this user (uid M) or root"),
//   - a directory its group or other users may write ("<dir> can be written by other
//     users (mode 0777)"),
//   - a symbolic link in the file's place ("<path> is a symbolic link"), which is not
//     followed, and anything else that is not a regular file ("<path> is not a regular
//     file"), which is not opened in a way that could block.
// Other failures are the system's error, as "open <path>: <reason>".
absl::StatusOr<int> OpenLockFile(const std::string& dir, const std::string& name);

// Takes an exclusive lock on the whole file without waiting. The lock lasts while the
// descriptor stays open (and ends with the process). Returns FailedPrecondition "Cannot
// lock file" when another open file description holds it, and Internal "flock: <reason>"
// for any other failure.
absl::Status LockFileNoBlock(int fd);

}  // namespace rz::platform

#endif  // RZ_PLATFORM_LOCK_FILE_H_
