// The record of one managed session and its two sub-records, with their JSON
// form: the session record file's content and the wire form of the socket.
#ifndef VANTLE_HOME_SESSION_RECORD_H_
#define VANTLE_HOME_SESSION_RECORD_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace vantle::bus {

// The last nudge typed into a session's pane; every field null until set.
struct LastNudgeRecord {
  std::optional<std::string> MessageID;    // the message last nudged
  std::optional<std::string> PaneTarget;   // the pane it was typed into
  std::optional<std::string> AttemptedAt;  // bus time when typing began
  std::optional<std::string> SucceededAt;  // bus time when Enter was sent
};

// How far a session's daily reset has come.
struct DailyResetRecord {
  std::string Date;                  // YYYY-MM-DD in the bot's time zone
  std::string State;                 // "requested", "replacing" or "completed"
  std::string Reason;                // why the reset runs
  std::string RequestedAt;           // RFC 3339
  std::string PromptedAt;            // RFC 3339 or empty (omitted when empty)
  std::string DeadlineAt;            // RFC 3339
  std::string LogPath;               // the handoff log's absolute path
  std::string CompletedAt;           // RFC 3339 or empty (omitted when empty)
  std::string ReplacementSessionID;  // the replacing session or empty (omitted when empty)
};

// One managed session: a coding-assistant runtime in a private tmux server,
// started for one bot of one agent profile. Fields in the order of its JSON keys.
struct SessionRecord {
  std::string SessionID;      // "sess_" id; the record file's name
  std::string Profile;        // agent profile handle the session acts as
  std::string BotName;        // the bot's registry name
  std::string ScopeType;      // "profile", "doc" or "message"
  std::string ScopeID;        // the scope id; the profile handle for "profile"
  std::string KestruneHome;   // the Kestrune home the session was started with
  std::string SessionName;    // tmux session (and server) name; empty until named
  std::string PaneTarget;     // tmux pane of the runtime; empty until known
  std::string Generation;     // "gen_" id
  std::string CapabilityFile; // absolute path of the session capability file
  std::string Runtime;        // "claude" or "codex"
  std::string RuntimePath;         // pinned runtime executable (omitted when empty)
  std::string RuntimeCommandPath;  // path the runtime was found under (omitted when empty)
  std::vector<std::string> RuntimeCommand;  // the runtime's argument vector
  std::string CreatedAt;      // RFC 3339, UTC, whole seconds
  LastNudgeRecord LastNudge;
  std::optional<DailyResetRecord> DailyReset;  // omitted when absent
  std::string State;          // "starting", "alive", "stale" or "dead"
};

// The record as a JSON object in its key order: runtime_path,
// runtime_command_path and daily_reset left out when empty or absent, the
// last_nudge fields null when unset.
OrderedJSON sessionRecordJSON(const SessionRecord& record);
// The record file's content: the JSON indented by two spaces, no trailing newline.
std::string encodeSessionRecord(const SessionRecord& record);
// Decodes a record file's content; keys the record does not define are
// ignored, a value of the wrong type fails: "invalid session json".
Result<SessionRecord> decodeSessionRecord(std::string_view text);

// "invalid session": a registration with input of the wrong form; found
// through the error chain.
const Error& errInvalidSession();

// A pane id ("%" and 1 to 10 digits) or session name ":" window "." pane, no
// credential-like value; else "invalid tmux pane target".
Status validateTmuxPaneTarget(std::string_view target);

}  // namespace vantle::bus

#endif  // VANTLE_HOME_SESSION_RECORD_H_
