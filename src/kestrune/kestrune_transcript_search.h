// The transcript search of Kestrune runs: among the JSON-lines transcripts
// that Claude Code (under "projects" of its home) and Codex (under "sessions"
// and "archived_sessions" of its home) keep on this machine, the one line at
// which a bot's runtime received a task message. Every ".jsonl" file under the
// three folders is read on every search; lines are first tested as raw text
// and only those that mention an id or the session metadata are decoded; each
// candidate line is scored (lower is better) and the best one is returned with
// the assistant's session id and working directory. Read-only, single
// threaded, no state between calls; symbolic links are never followed.
#ifndef VANTLE_KESTRUNE_KESTRUNE_TRANSCRIPT_SEARCH_H_
#define VANTLE_KESTRUNE_KESTRUNE_TRANSCRIPT_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "home/registry.h"
#include "store/message.h"

namespace vantle::bus {

// The buffer every transcript file is read through.
inline constexpr size_t kKestruneTranscriptReadBuffer = 131072;

// The homes the search starts from, as the user gave them; a blank value
// means the default folder in the user's home (".claude", ".codex").
struct kestruneTranscriptHomes {
  std::string ClaudeHome;
  std::string CodexHome;
};

// One folder to search and the assistant that writes it.
struct kestruneTranscriptRoot {
  std::string Path;
  std::string Runtime;  // "claude" or "codex"
};

// The line found.
struct kestruneTranscriptMatch {
  std::string Runtime;           // "runtime": from the root the file lies under
  std::string Path;              // "path": the transcript file
  int64_t Line = 0;              // "line": counted from 1
  std::string RuntimeSessionID;  // "runtime_session_id", left out when empty
  std::string CWD;               // "cwd", left out when empty
};

// The match in its JSON form, keys in the order of the fields above.
OrderedJSON kestruneTranscriptMatchJSON(const kestruneTranscriptMatch& match);

// A scored line; a lower score is a better match, and scores may be negative.
struct kestruneTranscriptCandidate {
  kestruneTranscriptMatch Match;
  int score = 0;
};

// What one line of a transcript yields.
struct kestruneTranscriptLineResult {
  std::optional<kestruneTranscriptCandidate> Candidate;
  std::string SessionID;  // the line's own; "" for a line that was not decoded
  std::string CWD;        // the line's own; "" for a line that was not decoded
};

// The best line for message of bot: the ids searched are message's id and its
// run id (kestruneRunIDFromMessage), and bot's managed-session runtime is the
// preferred one. Fails with the first error of any root, or with "local run
// message M was found, but no Claude/Codex transcript line matched run R".
Result<kestruneTranscriptMatch> findKestruneTranscript(const kestruneTranscriptHomes& homes,
                                                       const BotRegistryEntry& bot,
                                                       const MessageEnvelope& message);

// The same search for explicit ids and preferred runtime (may be "").
Result<kestruneTranscriptMatch> findKestruneTranscriptForIDs(const kestruneTranscriptHomes& homes,
                                                             std::string_view preferredRuntime,
                                                             std::string_view messageID,
                                                             std::string_view runID);

// The three roots in search order: projects of the Claude Code home, sessions
// and archived_sessions of the Codex home. No environment variable is read
// but HOME; an error when a home cannot be expanded or HOME is unknown.
Result<std::vector<kestruneTranscriptRoot>> kestruneTranscriptRoots(
    const kestruneTranscriptHomes& homes);

// The best candidate of every ".jsonl" regular file under rootPath, entries in
// name order, no symbolic link entered or read (the root included); nullopt
// for a missing root or when no line qualifies. A folder that cannot be read
// or a file that cannot be scanned fails the walk.
Result<std::optional<kestruneTranscriptCandidate>> findKestruneTranscriptInRoot(
    const std::string& rootPath, std::string_view runtime, std::string_view preferredRuntime,
    std::string_view messageID, std::string_view runID);

// The best candidate of one file (the earliest line among equal scores), with
// an empty session id or working directory filled in from the first line of
// the file that has one, wherever it lies. Lines of any length; a read error
// fails the scan.
Result<std::optional<kestruneTranscriptCandidate>> scanKestruneTranscriptFile(
    const std::string& path, std::string_view runtime, std::string_view preferredRuntime,
    std::string_view messageID, std::string_view runID);

// Classifies one line (its line feed may be included). Never throws.
kestruneTranscriptLineResult classifyKestruneTranscriptLine(
    std::string_view line, std::string_view runtime, std::string_view preferredRuntime,
    const std::string& path, int64_t lineNumber, std::string_view messageID,
    std::string_view runID);

// The session id and working directory of a decoded line.
struct kestruneTranscriptLineMeta {
  std::string SessionID;
  std::string CWD;
};
kestruneTranscriptLineMeta kestruneTranscriptLineMetadata(const SortedJSON& line,
                                                          std::string_view runtime);

// True when the line's "type", or its payload's "type", is "tool_result",
// "function_call" or "function_call_output".
bool kestruneTranscriptLineIsToolNoise(const SortedJSON& line);

// The text of a user turn of runtime, and whether the line is one.
struct kestruneTranscriptUserContent {
  std::string Content;
  bool IsUser = false;
};
kestruneTranscriptUserContent kestruneTranscriptLineUserContent(const SortedJSON& line,
                                                                std::string_view runtime);

// The text reached by following keys through nested objects, trimmed; "" when
// a step meets no object or the end is not a text.
std::string jsonPathString(const SortedJSON& value, std::initializer_list<std::string_view> keys);

// The text of a value: a text as it is; an array's non-empty texts joined by
// line feeds; an object's text "text" or "content" member, else its members'
// non-empty texts sorted and joined by line feeds; a number or true/false in
// its JSON form; null "".
std::string jsonValueText(const SortedJSON& value);

}  // namespace vantle::bus

#endif  // VANTLE_KESTRUNE_KESTRUNE_TRANSCRIPT_SEARCH_H_
