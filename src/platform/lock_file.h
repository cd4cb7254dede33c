// The single-instance lock file: an exclusive, non-blocking flock on a file that is kept
// open for the life of the process.
//
//   RETURN_IF_ERROR(platform::MakeDirs("/var/lock/halvora", 0755));
//   ASSIGN_OR_RETURN(int fd, platform::OpenLockFile("/var/lock/halvora/ro-zavizuvoda_42"));
//   RETURN_IF_ERROR(platform::LockFileNoBlock(fd));   // held until the process ends
#ifndef RZ_PLATFORM_LOCK_FILE_H_
#define RZ_PLATFORM_LOCK_FILE_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace rz::platform {

// Creates `dir` and its missing parents with permissions `mode` (before the process's
// mask). An existing directory is fine; an existing file of another kind is an error.
absl::Status MakeDirs(const std::string& dir, unsigned mode);

// Opens `path` for reading, creating it with permissions 0400 when missing. The descriptor
// is closed on exec and belongs to the caller.
absl::StatusOr<int> OpenLockFile(const std::string& path);

// Takes an exclusive lock on the whole file without waiting. The lock lasts while the
// descriptor stays open (and ends with the process). Returns FailedPrecondition "Cannot
// lock file" when another open file description holds it, or the system's error.
absl::Status LockFileNoBlock(int fd);

}  // namespace rz::platform

#endif  // RZ_PLATFORM_LOCK_FILE_H_
