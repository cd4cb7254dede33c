// A file that lives in memory only (memfd), for profilers that insist on writing to a path.
#ifndef RZ_CHECKIN_PROF_INTERNAL_MEMORY_FILE_H_
#define RZ_CHECKIN_PROF_INTERNAL_MEMORY_FILE_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace rz::prof::internal {

class MemoryFile {
 public:
  // An empty file; the error says why none could be made.
  static absl::StatusOr<std::unique_ptr<MemoryFile>> Create(const char* name);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // A path that opens this file ("/proc/self/fd/N"), valid while the object lives.
  const std::string& path() const { return path_; }
  // Everything written so far.
  absl::StatusOr<std::string> ReadAll() const;
  // Empties the file.
  absl::Status Truncate();

 private:
  explicit MemoryFile(int fd);
  int fd_;
  std::string path_;
};

}  // namespace rz::prof::internal

#endif  // RZ_CHECKIN_PROF_INTERNAL_MEMORY_FILE_H_
