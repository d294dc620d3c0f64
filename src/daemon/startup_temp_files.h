// The folders of the home that the private writer writes to for the daemon
// alone, and the removal at start-up of the temporary files that writes cut
// short by a kill left there.
#ifndef VANTLE_DAEMON_STARTUP_TEMP_FILES_H_
#define VANTLE_DAEMON_STARTUP_TEMP_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "home/paths.h"

namespace vantle::bus {

// The element of privateWriterFolder::below that stands for every folder
// found at that place, links and hidden names left out.
inline constexpr std::string_view kEachFolder = "*";

// Folders the private writer writes to: base (a folder of Paths) joined with
// the elements of below, and the names of the files written there.
struct privateWriterFolder {
  std::string base;
  std::vector<std::string_view> below;
  bool (*ownsTarget)(std::string_view name);
};

// Every folder of paths that the private writer writes to and that only the
// daemon writes to, so that nothing else can be in the middle of a write
// there while the daemon starts.
std::vector<privateWriterFolder> daemonPrivateWriterFolders(const Paths& paths);

// What the start-up removal did: how many files went, and the first failure.
struct startupTempFileSweep {
  std::int64_t removed = 0;
  std::optional<Error> failed;
};

// Removes from every folder of daemonPrivateWriterFolders each regular file
// under the private writer's temporary name (".<name>.<n>.tmp") of a name the
// folder owns. No link is followed or removed and no other file is touched;
// missing folders are passed by; a folder that cannot be cleaned is recorded
// and the others are still cleaned. Only while no writer runs there: once the
// daemon owns its socket and before anything writes these folders.
startupTempFileSweep RemoveStartupTempFiles(const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_STARTUP_TEMP_FILES_H_
