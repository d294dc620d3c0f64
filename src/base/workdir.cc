#include "base/workdir.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"

namespace vantle {

namespace {

// The first buffer tried: enough for almost every working directory.
constexpr size_t kFirstBufferBytes = 4096;

}  // namespace

Result<std::string> WorkingDirectory(size_t max_bytes) {
  std::string buf(std::min(kFirstBufferBytes, max_bytes), '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    const int err = errno;
    if (err != ERANGE || buf.size() >= max_bytes) return Fail(Error::Errno(err, "getwd"));
    buf.resize(buf.size() > max_bytes / 2 ? max_bytes : buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Result<std::string> AbsolutePath(std::string_view path, size_t max_cwd_bytes) {
  if (IsAbsPath(path)) return CleanPath(path);
  Result<std::string> cwd = WorkingDirectory(max_cwd_bytes);
  if (!cwd) return Fail(cwd.error());
  return JoinPath(*cwd, path);
}

}  // namespace vantle
