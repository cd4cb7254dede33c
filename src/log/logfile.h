// The size-rotated log file.
//
// A Writer appends to one live file. Before each write it checks the size of the file on
// disk; when the write would take it past Options::max_size the live file is renamed to a
// dated backup and a new live file is started. Backup names are
//
//   backup   = live-name "." stamp [ "." index ]
//   stamp    = YYYYMMDD "." hhmm        (UTC time of the rotation)
//   index    = 1*DIGIT                  (second and later rotation within one minute)
//
// for example ro-zavizuvoda.log.20240315.1342 and ro-zavizuvoda.log.20240315.1342.1.
// Before a rotation all but the newest max_backups-1 backups are deleted, so at most
// max_backups backups exist afterwards.
#ifndef RZ_LOG_LOGFILE_H_
#define RZ_LOG_LOGFILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/clock.h"

namespace rz::logfile {

struct Options {
  // Size limit of the live file in bytes; 0 or less disables rotation.
  int64_t max_size = 0;
  // Number of backups kept; 0 or less keeps every backup.
  int max_backups = 0;
};

// An open file to which data is appended.
class File {
 public:
  virtual ~File() = default;
  // Appends all of `data`.
  virtual absl::Status Append(std::string_view data) = 0;
  virtual absl::Status Close() = 0;
};

// The file operations of the writer; a seam for tests (for example a rename that fails).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens `path` for appending, write-only, creating it with permissions 0640 when missing.
  virtual absl::StatusOr<std::unique_ptr<File>> OpenAppend(const std::string& path) = 0;
  // Returns the size of the file at `path`; NotFound when it does not exist.
  virtual absl::StatusOr<int64_t> Size(const std::string& path) = 0;
  // Renames `from` to `to`. Fails with AlreadyExists rather than replace an existing `to`.
  virtual absl::Status Rename(const std::string& from, const std::string& to) = 0;
  virtual absl::Status Remove(const std::string& path) = 0;
  // Returns the names (without directory) of the entries of directory `dir`.
  virtual absl::StatusOr<std::vector<std::string>> List(const std::string& dir) = 0;
};

// The operating system's file system. Thread-safe.
FileSystem& RealFileSystem();

// One backup known by name: `ts` is the stamp ("20240315.1342"), `index` the sequence
// number within the minute (0 when the name has none).
struct BackupInfo {
  std::string ts;
  int64_t index = 0;

  friend bool operator==(const BackupInfo&, const BackupInfo&) = default;
};

// The rotating log file writer. Not thread-safe: the logging facility uses it under its
// line lock, which is also what keeps a rotation from interleaving with another line.
class Writer {
 public:
  // Creates a writer for the live file `file_name` and opens (or creates) it. Returns the
  // open error. `fs` defaults to RealFileSystem() and must outlive the writer; `clock`
  // (the time used for backup names) defaults to absl::Now.
  static absl::StatusOr<std::unique_ptr<Writer>> New(std::string file_name, Options opts,
                                                     FileSystem* fs = nullptr,
                                                     Clock* clock = nullptr);

  ~Writer();

  // Rotates first when the live file is not empty and `data` would take it past max_size
  // (a write is never split: a larger one goes whole into the new file), reopens the live file when
  // it was removed from outside, then appends `data` whole. Returns the number of bytes written, or
  // the open error (the data is then lost; the next write tries to open the file again). Rename and
  // delete errors of a rotation are not reported: the live file then keeps growing and the next
  // write tries to rotate again.
  absl::StatusOr<size_t> Write(std::string_view data);

  // Closes the live file. InvalidArgument when no file is open. A later Write opens it again.
  absl::Status Close();

  // The backups on disk, newest first (by stamp, then index). Names with other text after
  // the live file's name, or with a non-numeric index, are not backups.
  std::vector<BackupInfo> Backups() const;

  const std::string& file_name() const { return file_name_; }

 private:
  Writer(std::string file_name, Options opts, FileSystem* fs, Clock* clock);

  absl::Status CheckFile(size_t n);
  void Rotate(absl::Time now);

  const std::string file_name_;
  const Options opts_;
  FileSystem* const fs_;
  Clock* const clock_;
  std::unique_ptr<File> file_;
  std::optional<BackupInfo> last_backup_;
};

}  // namespace rz::logfile

#endif  // RZ_LOG_LOGFILE_H_
