/*
 * Decodes live events from JSON, formats and appends sync log lines to the daemon's rolling JSONL
 * log, records the live connection state, and stores the live cursor. The cursor file's name comes
 * from Config.KeyID via liveCursorFile, and both readLiveCursor and writeLiveCursor go through it,
 * so a cursor is read back only under the same key id. The status and cursor files are rewritten
 * in place. A log line that cannot be written is dropped without an error.
 */
#include "sync/live_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/read_file.h"
#include "base/temp_file.h"
#include "base/timefmt.h"
#include "base/unicode_space.h"
#include "base/unique_fd.h"
#include "home/log.h"
#include "sync/local_sync_env.h"
#include "sync/sync_files.h"

namespace vantle::sync {

namespace {

bool holdsLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set of bytes searched for; a plain C string literal
  // would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Number of bytes of the UTF-8 character that starts with lead (1 for a
// stray byte), so that one character becomes one "_".
size_t liveCursorCharLength(std::string_view text, size_t pos) {
  // Leads F0–F4 take 4 bytes, E0–EF take 3 and C2–DF take 2. ASCII, continuation bytes, C0, C1 and
  // F5–FF count as 1. For example, "é" is C3 A9, two bytes that become one "_".
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  size_t len = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    len = 2;
  }
  // A sequence that runs past the end, or has a following byte that is not 10xxxxxx, falls back to
  // 1. Each such byte then becomes its own "_", and the caller's loop always advances.
  if (pos + len > text.size()) return 1;
  for (size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

Result<LiveEvent> decodeLiveEvent(std::string_view data) {
  const SortedJSON doc = ParseJSON(data);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail("decode live event: not a JSON object");
  }
  LiveEvent e;
  struct TextField {
    const char* key;
    std::string* out;
  };
  const TextField texts[] = {{"type", &e.Type},       {"event_id", &e.EventID},
                             {"cursor", &e.Cursor},   {"slug", &e.Slug},
                             {"content_hash", &e.ContentHash},
                             {"updated_at", &e.UpdatedAt}, {"reason", &e.Reason}};
  // The first key that ReadJSONField refuses fails the whole decode, and the error names that key.
  for (const TextField& field : texts) {
    if (!ReadJSONField(doc, field.key, *field.out)) {
      return Fail(std::string("decode live event: invalid \"") + field.key + "\"");
    }
  }
  if (!ReadJSONField(doc, "revision", e.Revision)) {
    return Fail("decode live event: invalid \"revision\"");
  }
  return e;
}

std::string syncLogLine(std::string_view level, std::string_view msg, const SyncLogData& data,
                        Time now) {
  // data values are either text or int64, and each keeps its JSON type in the "data" object.
  OrderedJSON fields = OrderedJSON::object();
  for (const auto& [key, value] : data) {
    if (const std::string* text = std::get_if<std::string>(&value)) {
      fields[key] = *text;
    } else {
      fields[key] = std::get<std::int64_t>(value);
    }
  }
  // The top-level keys are inserted in alphabetical order, and the trailing "\n" ends one JSONL
  // record.
  OrderedJSON line = OrderedJSON::object();
  line["component"] = "sync.library";
  line["data"] = std::move(fields);
  line["level"] = std::string(level);
  line["msg"] = std::string(msg);
  line["ts"] = FormatRFC3339Seconds(now);
  return EncodeJSON(line) + "\n";
}

void writeSyncRuntimeLog(std::string_view level, std::string_view msg, const SyncLogData& data,
                         const bus::Paths& paths, const Clock& clock) {
  // If the log directory cannot be made, or the file will not open, the line is dropped and
  // nothing is reported.
  if (!MkdirAll(paths.Logs, 0700)) return;
  const std::string line = syncLogLine(level, msg, data, clock.Now());
  // One write per line, under the file's lock, keeps it whole beside the
  // daemon's own writer, and the file rolls over for both alike; a short or
  // failed write is not retried.
  Result<std::unique_ptr<bus::RollingLogFile>> file =
      bus::RollingLogFile::Open(JoinPath(paths.Logs, "vantled.jsonl"), bus::kLogRolloverBytes,
                                {.component = "sync.library", .clock = &clock});
  if (!file) return;
  (*file)->Write(line);
}

void writeLiveEventReceivedLog(const bus::Paths& paths, const LiveEvent& event,
                               const Clock& clock) {
  // slug and reason are added only when non-empty, so events without them log just type and
  // cursor.
  SyncLogData data = {{"type", event.Type}, {"cursor", event.Cursor}};
  if (!event.Slug.empty()) data["slug"] = event.Slug;
  if (!event.Reason.empty()) data["reason"] = event.Reason;
  writeSyncRuntimeLog("info", "sync.live.event_received", data, paths, clock);
}

std::string liveStatusPath(const bus::Paths& paths) {
  return JoinPath(bus::localSyncDir(paths), "live-status.json");
}

Status writeLiveConnectionStatus(std::string_view state, const bus::Paths& paths,
                                 const Config& config, const Clock& clock) {
  // Any other state is ignored and reported as success without writing anything.
  if (state != "connected" && state != "disconnected") return Ok();
  if (Status made = MkdirAll(bus::localSyncDir(paths), 0700); !made) return made;
  OrderedJSON doc = OrderedJSON::object();
  doc["state"] = std::string(state);
  doc["root"] = config.Root;
  doc["base_url"] = config.BaseURL;
  // key_id is left out entirely when the config has none.
  if (!config.KeyID.empty()) doc["key_id"] = config.KeyID;
  doc["updated_at"] = FormatRFC3339Seconds(clock.Now());
  return writeFileInPlace(liveStatusPath(paths), EncodeJSON(doc) + "\n");
}

std::string liveCursorFile(const bus::Paths& paths, const Config& config) {
  // Every byte outside A–Z, a–z, 0–9, "-" and "_" is replaced, one "_" per character. KeyID
  // "key.9é" gives "live-cursor-key_9_", and an empty KeyID gives "live-cursor-default".
  const std::string_view key = config.KeyID.empty() ? std::string_view("default") : config.KeyID;
  std::string name = "live-cursor-";
  for (size_t pos = 0; pos < key.size();) {
    const char c = key[pos];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      name.push_back(c);
      ++pos;
      continue;
    }
    name.push_back('_');
    pos += liveCursorCharLength(key, pos);
  }
  return JoinPath(bus::localSyncDir(paths), name);
}

Result<std::optional<std::string>> readLiveCursor(const bus::Paths& paths, const Config& config) {
  Result<std::string> data = ReadWholeFile(liveCursorFile(paths, config));
  if (!data) {
    // A missing file means no cursor has been stored yet; other read errors pass through.
    if (data.error().IsErrno(ENOENT)) return std::optional<std::string>();
    return Fail(data.error());
  }
  const std::string_view cursor = TrimUnicodeSpace(*data);
  // After trimming, an empty cursor, or one still holding a line break or NUL, reads as no cursor.
  if (cursor.empty() || holdsLineBreakOrNul(cursor)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(cursor));
}

Status writeLiveCursor(std::string_view cursor, const bus::Paths& paths, const Config& config) {
  // An empty or multi-line cursor is skipped with Ok, so the last stored cursor stays in the file.
  if (cursor.empty() || holdsLineBreakOrNul(cursor)) return Ok();
  return writeFileInPlace(liveCursorFile(paths, config), std::string(cursor) + "\n");
}

}  // namespace vantle::sync
