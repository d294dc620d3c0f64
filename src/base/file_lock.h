// Exclusive advisory locks on whole files (flock), the one way the program
// serialises work across processes through a lock file.
#ifndef VANTLE_BASE_FILE_LOCK_H_
#define VANTLE_BASE_FILE_LOCK_H_

#include <string_view>

#include "base/error.h"

namespace vantle {

// Takes an exclusive flock on fd, waiting as long as it takes and retrying
// when a signal interrupts the wait. The lock belongs to the open file
// description, so open the file afresh (close-on-exec) for every holder: a
// second descriptor of one process then waits like another process would, and
// a child that execs does not inherit it. "lock PATH: ..." on failure.
Status LockFileExclusive(int fd, std::string_view path);

// Releases a lock taken by LockFileExclusive; closing fd does the same.
// "unlock PATH: ..." on failure.
Status UnlockFile(int fd, std::string_view path);

}  // namespace vantle

#endif  // VANTLE_BASE_FILE_LOCK_H_
