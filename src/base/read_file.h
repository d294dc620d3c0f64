// Reading a whole file, or the rest of a descriptor, into memory.
#ifndef VANTLE_BASE_READ_FILE_H_
#define VANTLE_BASE_READ_FILE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

// Reads fd to its end, retrying interrupted reads. A failure is an errno
// error "read PATH: ..." (path left out when empty).
Result<std::string> ReadAll(int fd, std::string_view path = {});

// Opens path read-only, close-on-exec and non-blocking (so that a FIFO in
// place of the file cannot hang the reader) and reads it whole. Failures are
// errno errors "open PATH: ..." or "read PATH: ...", so a missing file
// answers IsErrno(ENOENT).
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace vantle

#endif  // VANTLE_BASE_READ_FILE_H_
