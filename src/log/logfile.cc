/*
 * Keeps a live log file within a size limit by renaming it to a stamped backup when the next write
 * would not fit. Write goes through CheckFile, which looks at the file on disk, has Rotate move it
 * away if needed and opens a file when none is open; only then is the data appended. Between calls
 * the writer remembers the open file and the last backup name it chose, which numbers several
 * rotations within one minute. It reaches the disk through a FileSystem, whose POSIX form here
 * turns errno values into status codes.
 */
#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "core/text.h"

namespace rz::logfile {
namespace {

// `err` is a copy, so building the message cannot change it before the switch. Codes without a
// case of their own, such as ENOSPC, become Internal.
absl::Status ErrnoStatus(int err, const std::string& op, const std::string& path) {
  std::string msg = absl::StrCat(op, " ", path, ": ", std::strerror(err));
  switch (err) {
    case ENOENT:
      return absl::NotFoundError(msg);
    case EEXIST:
      return absl::AlreadyExistsError(msg);
    case EACCES:
    case EPERM:
      return absl::PermissionDeniedError(msg);
    default:
      return absl::InternalError(msg);
  }
}

// Owns the descriptor and closes it once, in Close() or else in the destructor; -1 marks it as
// closed.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  absl::Status Append(std::string_view data) override {
    // write(2) may take only part of the data, so the loop goes on with the rest, and an
    // interrupted call is repeated. After another error the part already written stays in the
    // file.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(errno, "write", path_);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }

  absl::Status Close() override {
    int fd = fd_;
    // Cleared before the result of close(2) is known: the destructor must not close the number
    // again, as it may belong to another file by then.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return ErrnoStatus(errno, "close", path_);
    return absl::OkStatus();
  }

 private:
  int fd_;
  const std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  absl::StatusOr<std::unique_ptr<File>> OpenAppend(const std::string& path) override {
    // O_APPEND puts each write at the current end of the file, even if something else has appended
    // meanwhile. The umask can take bits away from 0640.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return ErrnoStatus(errno, "open", path);
    return std::make_unique<PosixFile>(fd, path);
  }

  absl::StatusOr<int64_t> Size(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus(errno, "stat", path);
    return static_cast<int64_t>(st.st_size);
  }

  absl::Status Rename(const std::string& from, const std::string& to) override {
    // rename(2) would silently replace an older backup of the same name.
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link at `to` counts as taken too.
    if (::lstat(to.c_str(), &st) == 0) return ErrnoStatus(EEXIST, "rename " + from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoStatus(errno, "rename " + from, to);
    return absl::OkStatus();
  }

  absl::Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoStatus(errno, "remove", path);
    return absl::OkStatus();
  }

  absl::StatusOr<std::vector<std::string>> List(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return ErrnoStatus(errno, "open", dir);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
  }
};

// all_of accepts an empty range, hence the extra test: a name that ends in a dot has no index.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the part of a backup name after "<live name>.": DDDDDDDD.DDDD[.D+].
std::optional<BackupInfo> ParseBackupSuffix(std::string_view rest) {
  // The length test comes first because rest[8] and the substrings rely on it. In 20240315.1342
  // the dot is at 8 and the four digits start at 9, 13 characters in all.
  if (rest.size() < 13 || rest[8] != '.' || !AllDigits(rest.substr(0, 8)) ||
      !AllDigits(rest.substr(9, 4))) {
    return std::nullopt;
  }
  BackupInfo info{std::string(rest.substr(0, 13)), 0};
  if (rest.size() == 13) return info;
  std::string_view index = rest.substr(13);
  if (index[0] != '.' || !AllDigits(index.substr(1))) return std::nullopt;
  index.remove_prefix(1);
  // An index too large for int64_t is reported in ec, and the name then does not count as a
  // backup.
  auto [ptr, ec] = std::from_chars(index.data(), index.data() + index.size(), info.index);
  if (ec != std::errc() || ptr != index.data() + index.size()) return std::nullopt;
  return info;
}

// Index 0 is left out of the name: stamp 20240315.1342 ends the name as it is, index 2 adds ".2".
std::string BackupName(const std::string& file_name, const BackupInfo& b) {
  std::string name = absl::StrCat(file_name, ".", b.ts);
  if (b.index > 0) absl::StrAppend(&name, ".", b.index);
  return name;
}

}  // namespace

FileSystem& RealFileSystem() {
  // Created on the first call and not deleted, so it stays usable while other statics are
  // destroyed at exit.
  static PosixFileSystem* fs = new PosixFileSystem;
  return *fs;
}

absl::StatusOr<std::unique_ptr<Writer>> Writer::New(std::string file_name, Options opts,
                                                    FileSystem* fs, Clock* clock) {
  std::unique_ptr<Writer> w(new Writer(std::move(file_name), opts,
                                       fs != nullptr ? fs : &RealFileSystem(),
                                       clock != nullptr ? clock : &RealClock()));
  // No file is open yet, so this only opens one; a live file already over the limit is not rotated
  // before the first write.
  if (absl::Status s = w->CheckFile(0); !s.ok()) return s;
  return w;
}

Writer::Writer(std::string file_name, Options opts, FileSystem* fs, Clock* clock)
    : file_name_(std::move(file_name)), opts_(opts), fs_(fs), clock_(clock) {}

Writer::~Writer() {
  if (file_ != nullptr) file_->Close().IgnoreError();
}

absl::StatusOr<size_t> Writer::Write(std::string_view data) {
  if (absl::Status s = CheckFile(data.size()); !s.ok()) return s;
  if (absl::Status s = file_->Append(data); !s.ok()) return s;
  return data.size();
}

absl::Status Writer::Close() {
  if (file_ == nullptr) return absl::InvalidArgumentError("close " + file_name_ + ": not open");
  // Moved out first, so file_ is null even when closing fails and the next Write opens the file
  // again.
  std::unique_ptr<File> f = std::move(file_);
  return f->Close();
}

// `n` is the size of the coming write. With a limit of 10, a file of 2 bytes takes 8 more without
// rotating; one of 8 bytes is rotated first.
absl::Status Writer::CheckFile(size_t n) {
  if (file_ != nullptr) {
    // Asked by path and not from the open descriptor, which would still answer for a file that was
    // deleted or renamed.
    absl::StatusOr<int64_t> size = fs_->Size(file_name_);
    if (!size.ok()) {
      // Removed or moved away from outside: start a new live file.
      file_->Close().IgnoreError();
      file_.reset();
    } else if (opts_.max_size > 0 && *size > 0 &&
               *size + static_cast<int64_t>(n) > opts_.max_size) {
      // An empty live file is not rotated: that would only push a real backup out.
      file_->Close().IgnoreError();
      file_.reset();
      // The null file_ makes the block below open a new live file, or the old one again if the
      // rename failed.
      Rotate(clock_->Now());
    }
  }
  if (file_ == nullptr) {
    absl::StatusOr<std::unique_ptr<File>> f = fs_->OpenAppend(file_name_);
    if (!f.ok()) return f.status();
    file_ = *std::move(f);
  }
  return absl::OkStatus();
}

std::vector<BackupInfo> Writer::Backups() const {
  // "logs/a.log" splits into "logs" and "a.log", a bare name is looked up in ".", and "/a.log"
  // needs its own case because the text before the slash is empty.
  std::string dir = ".";
  std::string base = file_name_;
  if (size_t slash = file_name_.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : file_name_.substr(0, slash);
    base = file_name_.substr(slash + 1);
  }
  std::vector<BackupInfo> out;
  absl::StatusOr<std::vector<std::string>> names = fs_->List(dir);
  // A directory that cannot be read yields an empty list, not an error.
  if (!names.ok()) return out;
  const std::string prefix = base + ".";
  for (const std::string& name : *names) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (std::optional<BackupInfo> b =
            ParseBackupSuffix(std::string_view(name).substr(prefix.size())))
      out.push_back(*std::move(b));
  }
  // Stamps have a fixed width with the year first, so text order is time order. Indexes compare as
  // numbers, which puts 10 ahead of 9.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

void Writer::Rotate(absl::Time now) {
  std::vector<BackupInfo> backups;
  bool listed = false;
  if (opts_.max_backups > 0) {
    backups = Backups();
    listed = true;
    // Leaves one place for the live file that is about to become a backup: a limit of 3 keeps two
    // old ones, a limit of 1 none.
    const size_t keep = static_cast<size_t>(opts_.max_backups - 1);
    if (backups.size() > keep) {
      for (size_t i = keep; i < backups.size(); ++i) {
        fs_->Remove(BackupName(file_name_, backups[i])).IgnoreError();
      }
      backups.resize(keep);
    }
  }
  const std::string ts = FormatBackupStamp(now);
  // On this writer's first rotation the newest backup on disk stands in for the remembered one, so
  // a restart within the same minute continues its numbering. The directory is not read twice if
  // it was listed above.
  if (!last_backup_.has_value()) {
    if (!listed) backups = Backups();
    last_backup_ = backups.empty() ? BackupInfo{} : backups.front();
  }
  // With 20240315.1342 remembered, another rotation in that minute becomes .1342.1; a different
  // stamp starts again at 0.
  if (last_backup_->ts == ts) {
    ++last_backup_->index;
  } else {
    *last_backup_ = BackupInfo{ts, 0};
  }
  // The name was counted before this call and stays used up if the rename fails, so the next try
  // in the same minute takes a higher index.
  fs_->Rename(file_name_, BackupName(file_name_, *last_backup_)).IgnoreError();
}

}  // namespace rz::logfile
