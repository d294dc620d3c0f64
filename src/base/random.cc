#include "base/random.h"

#include <cerrno>

#include <sys/random.h>
#include <unistd.h>

namespace vantle {
namespace {

// Fills out[0, n) from the kernel; 0 or an errno value.
int fillRandom(char* out, size_t n) {
#if defined(__APPLE__)
  // getentropy hands out at most 256 bytes a call.
  constexpr size_t kMaxChunk = 256;
  while (n > 0) {
    size_t chunk = n < kMaxChunk ? n : kMaxChunk;
    if (getentropy(out, chunk) != 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out += chunk;
    n -= chunk;
  }
  return 0;
#else
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A large request may be cut short (or interrupted part way): read on.
    out += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
#endif
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (int err = fillRandom(out.data(), n); err != 0) {
    return Fail(Error::Wrap("read random bytes", Error::Errno(err, "getrandom")));
  }
  return out;
}

}  // namespace vantle
