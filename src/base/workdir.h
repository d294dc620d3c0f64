// The process's working directory, and relative paths made absolute against
// it without touching the file system otherwise.
#ifndef VANTLE_BASE_WORKDIR_H_
#define VANTLE_BASE_WORKDIR_H_

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

// No bound on the length of the working directory's name.
inline constexpr size_t kAnyWorkingDirLength = std::numeric_limits<size_t>::max();

// The working directory as the system reports it. The buffer grows until the
// name fits, up to max_bytes (the terminating NUL included; must be at least
// 1): a longer name fails with ERANGE. Every failure is the errno error
// "getwd: <reason>".
Result<std::string> WorkingDirectory(size_t max_bytes = kAnyWorkingDirLength);

// path cleaned when it is absolute; otherwise joined to the working directory
// (read with the bound max_cwd_bytes, as above) and cleaned. Links are never
// resolved. Fails only when the working directory is needed and cannot be
// read, with that error.
Result<std::string> AbsolutePath(std::string_view path,
                                 size_t max_cwd_bytes = kAnyWorkingDirLength);

}  // namespace vantle

#endif  // VANTLE_BASE_WORKDIR_H_
