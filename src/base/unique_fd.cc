#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace vantle {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // close is never retried: on Linux the descriptor is gone even after EINTR.
    ::close(fd_);
  }
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return Ok();
  int fd = release();
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::Errno(errno, "close", path));
  return Ok();
}

}  // namespace vantle
