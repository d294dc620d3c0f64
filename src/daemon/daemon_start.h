// Bringing the daemon of one Vantle home up and taking it down again: the
// start-up sequence, Close, the preparation of the socket path and the
// same-file removal of the socket and the PID file.
#ifndef VANTLE_DAEMON_DAEMON_START_H_
#define VANTLE_DAEMON_DAEMON_START_H_

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "daemon/daemon.h"

namespace vantle::bus {

// Opens the store, the log and the owner capability, claims the socket path,
// listens, writes the PID file, loads profiles, runs the start-up
// reconciliation and starts the accept loop, the daily reset loop and the
// shutdown watcher. The shutdown context is a child of run, so run ending
// closes the daemon. On error nothing is left running and what was opened is
// closed again.
Result<std::shared_ptr<Daemon>> StartDaemon(const Context& run, DaemonOptions options);

// Takes the daemon down: cancels the shutdown context, stops transient
// runtimes and pollers, closes the listener (awaiting the accept loop), the
// store and the log, and removes the socket and PID files that are still the
// ones start-up made. Runs once; every call, from any thread (the background
// threads included), returns the same result. Does not wait for requests that
// are still being served. The caller holds no lock of the record.
Status Close(Daemon& d);

// Makes the socket path free for a new daemon: nothing there is fine; a file
// that is no socket, a live daemon or a socket that cannot be confirmed stale
// fails; a stale socket and then the PID file are removed when unchanged.
Status prepareSocketPath(const std::string& socketPath, const std::string& pidPath);

// What a probe of an existing socket found.
enum class socketProbeOutcome { live, stale, unconfirmed };

// Connects (250 ms) and asks for health (250 ms): refused or missing is stale,
// an answer with ok false is unconfirmed, any other answer or none is live.
socketProbeOutcome probeDaemonSocket(const std::string& socketPath);

// True when err carries "connection refused" or "no such file or directory".
bool isKnownStaleSocketDialError(const Error& err);

// Removes path when its status (not following links) still matches recorded;
// false without error when nothing was recorded, the file is gone or changed.
Result<bool> removeIfSameFileStatus(const std::string& path, const std::optional<struct stat>& recorded);

// removeIfSameFileStatus without the removed flag.
Status removeIfSameFile(const std::string& path, const std::optional<struct stat>& recorded);

// True when both statuses name the same device and inode with equal mode
// bits, size and modification time (to the nanosecond).
bool sameFileUnchanged(const struct stat& current, const struct stat& recorded);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_DAEMON_START_H_
