// Writing a service definition file: the one kind of file the program leaves
// readable by everyone, written atomically.
#ifndef VANTLE_SERVICE_SERVICE_FILE_H_
#define VANTLE_SERVICE_SERVICE_FILE_H_

#include <string_view>

#include "base/error.h"

namespace vantle::service {

// Writes bytes to path: the missing directories above it are created with
// mode 0755 (set explicitly, whatever the umask; existing ones are left as
// they are), a temporary file ".<name>.<random>.tmp" beside the target gets
// mode 0644, the bytes and a sync, and is renamed over the target, whose mode
// is then set to 0644 again. A failure before the rename removes the
// temporary file; the directory is not synced.
Status writeServiceFile(std::string_view path, std::string_view bytes);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_SERVICE_FILE_H_
