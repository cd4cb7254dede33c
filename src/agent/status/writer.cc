/*
 * Samples the agent's counters into a status record, derives rates from a sliding window of
 * earlier samples and puts the encoded record in place by renaming a finished temporary file. A
 * background thread repeats this until the stop signal fires. One mutex covers the window, the
 * stopped flag and the file write itself, so stopping waits for a write in progress and no later
 * write can bring the removed record back.
 */
#include "agent/status/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "log/log.h"

namespace rz::status {
namespace {

absl::Status ErrnoError(int err, const std::string& what) {
  return absl::Status(absl::ErrnoToStatusCode(err), absl::StrCat(what, ": ", std::strerror(err)));
}

int64_t UnixOrZero(absl::Time t) { return t == absl::InfinitePast() ? 0 : absl::ToUnixSeconds(t); }

}  // namespace

absl::Status WriteFileAtomically(const std::string& path, std::string_view contents) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return ErrnoError(errno, "open " + tmp);
  absl::Status st;
  // Readable by the agent's group whatever the umask: operators read it as members.
  if (::fchmod(fd, 0640) != 0) st = ErrnoError(errno, "chmod " + tmp);
  // write may take fewer bytes than asked: if 200 of 300 go out, the next call starts at offset
  // 200 with 100 left.
  for (size_t done = 0; st.ok() && done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = ErrnoError(errno, "write " + tmp);
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0 && st.ok()) st = ErrnoError(errno, "close " + tmp);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = ErrnoError(errno, "rename " + tmp);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

// path_ is built from id.name before id is moved into id_; the order of the member declarations
// guarantees that, so keep path_ ahead of id_.
Writer::Writer(std::string dir, Identity id, Sources sources, Clock& clock)
    : dir_(std::move(dir)),
      path_(absl::StrCat(dir_, "/", RecordFileName(id.name, id.host_id))),
      id_(std::move(id)),
      sources_(std::move(sources)),
      clock_(clock) {
  if (!sources_.tasks) sources_.tasks = [] { return checkin::TaskTable(); };
}

// The join comes after Stop has released the mutex, since the thread may still need it to finish
// WriteOnce.
Writer::~Writer() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

Record Writer::Sample() {
  std::lock_guard<std::mutex> l(mu_);
  return SampleLocked();
}

Record Writer::SampleLocked() {
  const absl::Time now = clock_.Now();
  Record r;
  r.name = id_.name;
  r.host_id = id_.host_id;
  r.pid = id_.pid;
  r.version = id_.version;
  r.started = absl::ToUnixSeconds(id_.started);
  r.updated = absl::ToUnixSeconds(now);
  r.tasks = sources_.tasks();
  std::sort(r.tasks.begin(), r.tasks.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  r.observations = sources_.observations ? sources_.observations() : 0;
  r.kernel_drops = sources_.kernel_drops ? sources_.kernel_drops() : 0;
  r.backlog_units = sources_.backlog_units ? sources_.backlog_units() : 0;
  r.backlog_limit = sources_.backlog_limit ? sources_.backlog_limit() : 0;
  r.last_post = UnixOrZero(sources_.last_post ? sources_.last_post() : absl::InfinitePast());
  r.last_archive =
      UnixOrZero(sources_.last_archive ? sources_.last_archive() : absl::InfinitePast());

  // A clock set back makes the older samples useless for a rate.
  while (!window_.empty() && window_.back().at > now) window_.pop_back();
  // The point just added has an age of zero, so the trimming below leaves at least one. A point
  // exactly 60 s old stays: at second 61 the oldest kept is second 1.
  window_.push_back(Point{now, r.observations, r.kernel_drops});
  while (now - window_.front().at > kRateWindow) window_.pop_front();
  const Point& first = window_.front();
  const absl::Duration span = now - first.at;
  // Adding half a second rounds to the nearest second, so 59.6 s shows as 60.
  r.rate_window_sec = absl::ToInt64Seconds(span + absl::Milliseconds(500));
  // A zero span would divide by zero, and a counter that went down would wrap in the unsigned
  // subtraction; in both cases the rate stays 0.
  if (span > absl::ZeroDuration() && r.observations >= first.observations) {
    r.obs_per_sec =
        static_cast<double>(r.observations - first.observations) / absl::ToDoubleSeconds(span);
  }
  if (r.kernel_drops >= first.drops) r.kernel_drops_window = r.kernel_drops - first.drops;
  return r;
}

absl::Status Writer::WriteOnce() {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return absl::OkStatus();
  // An empty run-dir would put the record in the root directory.
  absl::Status st = dir_.empty() ? absl::FailedPreconditionError("run-dir is empty")
                                 : WriteFileAtomically(path_, EncodeRecord(SampleLocked()));
  if (!st.ok() && !warned_) {
    warned_ = true;
    log::Warnf("status: cannot write the status record %s (no further warnings): %s", path_,
               st.message());
  }
  return st;
}

void Writer::Start() {
  thread_ = std::thread([this] {
    std::unique_ptr<PeriodicTimer> timer = clock_.NewPeriodicTimer(absl::Seconds(1));
    do {
      (void)WriteOnce();
    } while (timer->Next(stop_).has_value());
  });
}

void Writer::Stop() {
  stop_.Fire();
  std::lock_guard<std::mutex> l(mu_);
  // A second call returns here, before the unlinks, so it cannot delete a record that another
  // writer has since put at the same path.
  if (stopped_) return;
  stopped_ = true;
  if (dir_.empty()) return;
  ::unlink(path_.c_str());
  ::unlink((path_ + ".tmp").c_str());
}

}  // namespace rz::status
