// `vantle kestrune logs` (also `log`): the runs of a Kestrune bot from the
// local message history, each with the command line that opens its transcript,
// or, for one run, the Claude Code or Codex transcript line at which the bot's
// runtime received it, handed to the desktop's default application. Runs in
// the command-line process without the daemon; it opens the existing message
// store, only reads from it, and closes it on every path.
#ifndef VANTLE_CMD_KESTRUNE_KESTRUNE_LOGS_COMMAND_H_
#define VANTLE_CMD_KESTRUNE_KESTRUNE_LOGS_COMMAND_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"
#include "home/registry.h"
#include "kestrune/kestrune_transcript_search.h"
#include "store/message.h"
#include "store/store.h"

namespace vantle::cmd {

// One run as the command reports it.
struct kestruneRunLogEntry {
  std::string RunID;              // "run_id", left out when empty
  std::string MessageID;          // "message_id"
  std::string Kind;               // "kind": the task_kind ref, left out when empty
  std::string ScheduledFor;       // "scheduled_for" ref, left out when empty
  std::string CreatedAt;          // "created_at", left out when empty
  std::string DeliveryState;      // "delivery_state", left out when empty
  std::string LocalSessionID;     // "local_session_id", left out when empty
  std::string SessionGeneration;  // "session_generation", left out when empty
  std::string Command;            // "command", always written
  // "transcript", left out when absent; set only in run mode.
  std::optional<bus::kestruneTranscriptMatch> Transcript;
  bool Opened = false;           // "opened", left out when false
  bus::MessageEnvelope Message;  // never written
  std::string SortTime;          // never written: ScheduledFor, else CreatedAt
};

// Hands a transcript file to the program that shows it; returns once that
// program was started (or could not be).
using TranscriptOpener = std::function<Status(const std::string& path)>;

// The command, given the arguments after its word: flags only (the first
// argument that is no flag ends them, and any left over is refused); a
// matched transcript is handed to xdg-open, found through the PATH of the
// command's environment and started with its variables, without waiting for
// it. Nothing reaches standard output before the command has succeeded up to
// its output.
Status runKestruneLogs(CommandEnv& cli, const std::vector<std::string>& args);
// The same with another opener.
Status runKestruneLogs(CommandEnv& cli, const std::vector<std::string>& args,
                       const TranscriptOpener& openTranscriptFile);

// limit, or 20 when below 1, or 50 when above 50.
int64_t normalizeKestruneLogsLimit(int64_t limit);

// The task message of bot with that run id (the first in store order; pages
// are read only until it is found), or with that message id; exactly one of
// the two is non-empty.
Result<bus::MessageEnvelope> findKestruneRunLogMessage(bus::Store& store, std::string_view runID,
                                                       std::string_view messageID,
                                                       const bus::BotRegistryEntry& bot);

// "vantle kestrune logs --bot H --run R", or "... --message M" without a run
// id, each value through shellQuoteArg.
std::string kestruneRunLogCommand(std::string_view handle, std::string_view runID,
                                  std::string_view messageID);

// text as it is when it is non-empty and made only of ASCII letters, digits
// and "_./:@-"; else in single quotes, each quote inside as '\''.
std::string shellQuoteArg(std::string_view text);

// The text of list mode and of run mode, every line ended by a line feed; the
// values in it have their control characters escaped (EscapeTerminalControls).
std::string kestruneRunLogListText(const std::vector<kestruneRunLogEntry>& entries,
                                   const bus::BotRegistryEntry& bot);
std::string kestruneRunLogResultText(const kestruneRunLogEntry& entry);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_KESTRUNE_LOGS_COMMAND_H_
