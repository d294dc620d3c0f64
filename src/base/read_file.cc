/*
 * Reads descriptors and files into memory, retrying on EINTR. ReadAll loops to end of file,
 * ReadFullAt fills a buffer from a fixed offset with pread, and ReadWholeFile opens a path and
 * hands the descriptor to ReadAll.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace vantle {

Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string data;
  // A 64 KiB stack buffer; data grows by each chunk read.
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "read", path));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<size_t> ReadFullAt(int fd, off_t offset, char* buf, size_t size, std::string_view path) {
  size_t got = 0;
  while (got < size) {
    // Each pass reads at offset plus bytes already read, so a short read continues where it
    // stopped.
    const ssize_t n = ::pread(fd, buf + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "read", path));
    }
    // End of file returns the partial count; a later offset gives 0.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // UniqueFd closes the descriptor on every return path.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Fail(Error::Errno(errno, "open", path));
  return ReadAll(fd.get(), path);
}

}  // namespace vantle
