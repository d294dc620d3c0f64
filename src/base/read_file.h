// Reading a whole file, or the rest of a descriptor, into memory.
#ifndef VANTLE_BASE_READ_FILE_H_
#define VANTLE_BASE_READ_FILE_H_

#include <sys/types.h>

#include <cstddef>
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

// Reads into buf up to size bytes of fd from offset (pread: the descriptor's
// own offset stays), retrying interrupted and short reads; fewer bytes only
// at the end of the file, none past it. The count read, or an errno error
// "read PATH: ...".
Result<size_t> ReadFullAt(int fd, off_t offset, char* buf, size_t size, std::string_view path = {});

}  // namespace vantle

#endif  // VANTLE_BASE_READ_FILE_H_
