// The owner of one file descriptor.
//
//   platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
//   if (!fd) return error;
//   if (bind(fd.get(), ...) != 0) return error;   // the socket is closed on the way out
//   return Listener(std::move(fd));
//
// Move-only. The descriptor is closed when the owner is destroyed or reset; release()
// hands it back without closing. Not thread-safe: one owner, one thread at a time (a
// descriptor shared between threads is closed only after every user has left it).
#ifndef RZ_PLATFORM_FD_H_
#define RZ_PLATFORM_FD_H_

#include <utility>

namespace rz::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; -1 (or any negative value) means none.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; returns the descriptor (-1 when none).
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes `fd`. Returns the result of close():
  // 0, or -1 with errno set. The descriptor is gone either way (Linux never keeps a
  // descriptor whose close failed, EINTR included), so a failure is not retried.
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace rz::platform

#endif  // RZ_PLATFORM_FD_H_
