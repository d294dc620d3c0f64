#include "base/temp_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/filepath.h"
#include "base/random.h"

namespace vantle {
namespace {

// Temporary names are 32 random bits; a collision this many times in a row
// means something other than chance is at work.
constexpr int kTempNameAttempts = 100;

}  // namespace

Result<TempFile> CreateTempFile(int dirfd, const std::string& dir, const std::string& base) {
  TempFile tmp;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTempNameAttempts) {
      return Fail(Error("could not create a temporary file in " + dir +
                        ": every name tried was taken"));
    }
    Result<std::string> random = RandomBytes(4);
    if (!random) return Fail(random.error());
    uint32_t number = 0;
    std::memcpy(&number, random->data(), sizeof(number));
    const std::string leaf = "." + base + "." + std::to_string(number) + ".tmp";
    tmp.path = JoinPath(dir, leaf);
    tmp.name = dirfd == AT_FDCWD ? tmp.path : leaf;
    int f = ::openat(dirfd, tmp.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      tmp.fd.reset(f);
      return tmp;
    }
    if (errno == EEXIST || errno == EINTR) continue;
    return Fail(Error::Errno(errno, "open", tmp.path));
  }
}

void TempFileRemover::RemoveNow() {
  if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
  name_.clear();
}

Status WriteAllTo(int fd, std::string_view bytes, std::string_view path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "write", path));
    }
    if (n == 0) return Fail(Error::Errno(EIO, "write", path));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace vantle
