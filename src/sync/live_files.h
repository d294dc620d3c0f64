// The live stream's record and files, and library sync's own lines in the
// daemon's log: LiveEvent, the sync log line appended to vantled.jsonl, the
// live status file sync/live-status.json and the per-key cursor files.
#ifndef VANTLE_SYNC_LIVE_FILES_H_
#define VANTLE_SYNC_LIVE_FILES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "home/paths.h"
#include "sync/sync_config.h"

namespace vantle::sync {

// One event of the live stream (a JSON object; unknown keys ignored).
struct LiveEvent {
  std::string Type;         // "type": an empty type is dropped by the stream
  std::string EventID;      // "event_id": not used
  std::string Cursor;       // "cursor": the stream position after this event
  std::string Slug;         // "slug"
  std::int64_t Revision = 0;  // "revision": 0 when absent
  std::string ContentHash;  // "content_hash"
  std::string UpdatedAt;    // "updated_at": not used
  std::string Reason;       // "reason": only logged
};

// Decodes one text frame: a JSON object whose listed keys, when present and
// not null, have their types; otherwise "decode live event: ...".
Result<LiveEvent> decodeLiveEvent(std::string_view data);

// The data of a sync log line: keys in sorted order, text or integer values.
using SyncLogData = std::map<std::string, std::variant<std::string, std::int64_t>>;

// One sync log line with its newline: component "sync.library", data, level,
// msg and ts (now in UTC, whole seconds), "<", ">" and "&" escaped.
std::string syncLogLine(std::string_view level, std::string_view msg, const SyncLogData& data,
                        Time now);

// Appends one sync log line to vantled.jsonl in paths.Logs (folder created
// 0700, file created 0600), with one write on a descriptor opened for this
// line, as a bus::RollingLogFile: the file rolls over to vantled.jsonl.1 as
// the daemon's own lines make it. Any failure drops the line silently.
void writeSyncRuntimeLog(std::string_view level, std::string_view msg, const SyncLogData& data,
                         const bus::Paths& paths, const Clock& clock);

// Logs "sync.live.event_received" (info) with type and cursor, and slug and
// reason when not empty.
void writeLiveEventReceivedLog(const bus::Paths& paths, const LiveEvent& event,
                               const Clock& clock);

// sync/live-status.json of the state home.
std::string liveStatusPath(const bus::Paths& paths);

// For "connected" or "disconnected", writes sync/live-status.json in place
// (sync folder created 0700, a new file 0600): one compact object with state,
// root, base_url, key_id (left out when empty) and updated_at (now, whole
// seconds), and a newline. Other states are ignored.
Status writeLiveConnectionStatus(std::string_view state, const bus::Paths& paths,
                                 const Config& config, const Clock& clock);

// sync/live-cursor-<key>: the key id, or "default" when empty, with each
// character outside A-Z, a-z, 0-9, "-" and "_" (each byte of a multi-byte
// one counted once per character) replaced by "_".
std::string liveCursorFile(const bus::Paths& paths, const Config& config);

// The stored cursor, trimmed; none for a missing file, an empty cursor or
// one still holding CR, LF or NUL. Other read failures are returned.
Result<std::optional<std::string>> readLiveCursor(const bus::Paths& paths, const Config& config);

// Writes cursor and a newline to the cursor file (created 0600; the sync
// folder must exist). Does nothing for an empty cursor or one holding CR, LF
// or NUL.
Status writeLiveCursor(std::string_view cursor, const bus::Paths& paths, const Config& config);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_LIVE_FILES_H_
