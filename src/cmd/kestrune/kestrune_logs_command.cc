/*
 * Implements `vantle kestrune logs`. The command parses and checks its flags, resolves the Vantle
 * and Kestrune homes, loads the profile state to find the bot, then opens the existing local
 * message store. With no --run or --message it lists the bot's recent Kestrune task runs, read
 * page by page through a message-id cursor and sorted newest first. With one of them it finds a
 * single task message, matches its Claude or Codex transcript and, in text mode, opens it through
 * an injected opener, which defaults to xdg-open. Output is either text with control characters
 * escaped or ordered JSON.
 */
#include "cmd/kestrune/kestrune_logs_command.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <utility>

#include "base/flags.h"
#include "base/json.h"
#include "base/patterns.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/terminal_text.h"
#include "base/unicode_space.h"
#include "cloud/stale_kestrune_task.h"
#include "cmd/identity.h"
#include "cmd/kestrune/kestrune_installed_bot.h"
#include "cmd/output.h"
#include "home/paths.h"
#include "home/profile_state.h"
#include "kestrune/kestrune_task_run.h"
#include "session/tmux_names.h"
#include "store/inbox.h"

namespace vantle::cmd {
namespace {

// The runs listed when --limit is not given or below 1, and the most listed.
constexpr int64_t kKestruneLogsDefaultLimit = 20;
// normalizeKestruneLogsLimit maps values below 1 to 20 and caps at 50. For example, 0 gives 20, 30
// stays 30 and 75 gives 50.
constexpr int64_t kKestruneLogsMaxLimit = 50;
// The task messages read by one store query.
constexpr int64_t kKestruneTaskPageSize = 200;

// The parsed command.
struct kestruneLogsOptions {
  std::string Home;          // --home; "" for VANTLE_HOME or ~/.vantle
  std::string KestruneHome;  // --kestrune-home; "" for the bus configuration's, else the default
  std::string Bot;           // --bot, as typed
  std::string Run;           // --run, trimmed
  std::string Message;       // --message, trimmed
  std::string ClaudeHome;    // --claude-home; blank for ~/.claude
  std::string CodexHome;     // --codex-home; blank for ~/.codex
  bool JSON = false;         // --json
  bool NoOpen = false;       // --no-open
  int64_t Limit = kKestruneLogsDefaultLimit;  // --limit, normalised before use
};

// The run ids the command accepts: the service's run ids and the task ids
// that stand in for them.
const Pattern& kestruneLogsRunIDPattern() {
  // "ktr_" followed by 8 to 128 letters, digits, underscores or hyphens. "ktr_abc" fails, with
  // only 3 characters after the prefix.
  static const Pattern pattern("^ktr_[A-Za-z0-9_-]{8,128}$");
  return pattern;
}

// The connection's wait for a lock the daemon holds, as the store's own.
constexpr std::string_view kRunLogReaderBusyTimeout = "PRAGMA busy_timeout = 5000";

// Closes the store when the command returns, whatever the outcome.
struct RunLogStoreCloser {
  // Holds a reference to the command's own pointer. Declared after the store, the closer is
  // destroyed first, so Close runs while the store still exists. Close's status is discarded.
  std::unique_ptr<bus::Store>& store;
  ~RunLogStoreCloser() {
    if (store) (void)store->Close();
  }
};

// The stream is flushed before its state is checked, so a failure in buffered output is reported
// as an error rather than lost.
Status writeRunLogText(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
  if (!out) return Fail("write standard output: output stream failed");
  return Ok();
}

// Characters that leave an argument unambiguous in a shell. An argument made only of these is
// printed bare.
bool isShellSafeArgChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '/' || c == ':' || c == '@' || c == '-';
}

// The entry in its JSON form, keys in the order of the fields above.
OrderedJSON kestruneRunLogEntryJSON(const kestruneRunLogEntry& entry) {
  // Empty text fields are left out. message_id and command are always written, even when empty,
  // and "opened" appears only when true.
  OrderedJSON out = OrderedJSON::object();
  auto putText = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  putText("run_id", entry.RunID);
  out["message_id"] = entry.MessageID;
  putText("kind", entry.Kind);
  putText("scheduled_for", entry.ScheduledFor);
  putText("created_at", entry.CreatedAt);
  putText("delivery_state", entry.DeliveryState);
  putText("local_session_id", entry.LocalSessionID);
  putText("session_generation", entry.SessionGeneration);
  out["command"] = entry.Command;
  if (entry.Transcript) out["transcript"] = bus::kestruneTranscriptMatchJSON(*entry.Transcript);
  if (entry.Opened) out["opened"] = true;
  return out;
}

// One page (at most 200) of bot's task messages after the message cursor
// ("" for the first page), in store order.
Result<std::vector<bus::MessageEnvelope>> listKestruneTaskMessagePage(
    bus::Store& store, std::string_view cursor, const bus::BotRegistryEntry& bot) {
  bus::MessageListFilter filter;
  filter.Profile = bot.Handle;
  filter.BotName = bot.Name;
  filter.Kinds = {std::string(bus::kKestruneTaskKind)};
  filter.Limit = kKestruneTaskPageSize;
  filter.Cursor = std::string(cursor);
  return bus::ListInboxMessages(store, std::move(filter), Time{});
}

// Every task message of bot in store order, page after page.
Result<std::vector<bus::MessageEnvelope>> listAllKestruneTaskMessages(
    bus::Store& store, const bus::BotRegistryEntry& bot) {
  // Pages end when one holds fewer than 200 messages, or when its last id equals the cursor, which
  // means the store made no progress. For example, 450 messages come as 200, 200 and 50, and the
  // short third page ends the loop. An empty page stops on the size test before back() is reached.
  std::vector<bus::MessageEnvelope> all;
  std::string cursor;
  for (;;) {
    Result<std::vector<bus::MessageEnvelope>> page =
        listKestruneTaskMessagePage(store, cursor, bot);
    if (!page) return Fail(page.error());
    const bool last =
        static_cast<int64_t>(page->size()) < kKestruneTaskPageSize || page->back().ID == cursor;
    // The next cursor is taken before the envelopes are moved out, since a moved-from id string
    // cannot be relied on.
    std::string next = page->empty() ? std::string() : page->back().ID;
    std::move(page->begin(), page->end(), std::back_inserter(all));
    if (last) break;
    cursor = std::move(next);
  }
  return all;
}

// The entry of one task message, without transcript.
kestruneRunLogEntry kestruneRunLogEntryFromMessage(const bus::BotRegistryEntry& bot,
                                                   const bus::MessageEnvelope& message) {
  kestruneRunLogEntry entry;
  entry.RunID = bus::kestruneRunIDFromMessage(message);
  entry.MessageID = message.ID;
  entry.Kind = bus::kestruneMessageRefString("task_kind", message);
  entry.ScheduledFor = bus::kestruneMessageRefString("scheduled_for", message);
  entry.CreatedAt = message.CreatedAt;
  entry.DeliveryState = message.Delivery.State;
  entry.LocalSessionID = message.Delivery.SessionID.value_or("");
  entry.SessionGeneration = message.Delivery.SessionGeneration.value_or("");
  entry.Command = kestruneRunLogCommand(bot.Handle, entry.RunID, entry.MessageID);
  entry.Message = message;
  // The time used for ordering: ScheduledFor when the service sent one, else the local CreatedAt.
  // Both are compared as text.
  entry.SortTime = entry.ScheduledFor.empty() ? entry.CreatedAt : entry.ScheduledFor;
  return entry;
}

// At most limit entries of bot's task messages that carry a run id, newest
// SortTime first, the greater message id first among equal times; every page
// is read before sorting.
Result<std::vector<kestruneRunLogEntry>> listKestruneRunLogEntries(
    bus::Store& store, int64_t limit, const bus::BotRegistryEntry& bot) {
  Result<std::vector<bus::MessageEnvelope>> messages = listAllKestruneTaskMessages(store, bot);
  if (!messages) return Fail(messages.error());
  std::vector<kestruneRunLogEntry> entries;
  for (const bus::MessageEnvelope& message : *messages) {
    // Task messages with no run id are skipped, so they neither show up nor count toward the
    // limit.
    if (bus::kestruneRunIDFromMessage(message).empty()) continue;
    entries.push_back(kestruneRunLogEntryFromMessage(bot, message));
  }
  // Sorting is descending by the text of SortTime, then by message id. For example, entries
  // scheduled "…T10" and "…T09" list T10 first. Two with the same time list the greater id first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const kestruneRunLogEntry& a, const kestruneRunLogEntry& b) {
                     if (a.SortTime != b.SortTime) return a.SortTime > b.SortTime;
                     return a.MessageID > b.MessageID;
                   });
  // A negative limit keeps every entry. The command itself always passes a normalised value from 1
  // to 50.
  if (limit >= 0 && entries.size() > static_cast<size_t>(limit)) {
    entries.resize(static_cast<size_t>(limit));
  }
  return entries;
}

// The text of list mode, and below of run mode, written to out; the error of a
// failed write.
Status printKestruneRunLogList(std::ostream& out, const std::vector<kestruneRunLogEntry>& entries,
                               const bus::BotRegistryEntry& bot) {
  return writeRunLogText(out, kestruneRunLogListText(entries, bot));
}

Status printKestruneRunLogResult(std::ostream& out, const kestruneRunLogEntry& entry) {
  return writeRunLogText(out, kestruneRunLogResultText(entry));
}

// Starts xdg-open, found through the PATH of env, with path as its only
// argument and env's variables, and returns without waiting for it.
Status openDefaultFile(ProcessRunner& runner, const Environment& env, const std::string& path) {
  return runner.StartDetached("xdg-open", {path}, "", env.Entries());
}

Status runKestruneLogsListMode(CommandEnv& cli, bus::Store& store,
                               const kestruneLogsOptions& options, int64_t limit,
                               const bus::BotRegistryEntry& bot) {
  // JSON list output is an object with keys bot, handle, a hint message and runs, in that order.
  Result<std::vector<kestruneRunLogEntry>> entries = listKestruneRunLogEntries(store, limit, bot);
  if (!entries) return Fail(entries.error());
  if (!options.JSON) return printKestruneRunLogList(cli.out, *entries, bot);
  OrderedJSON runs = OrderedJSON::array();
  for (const kestruneRunLogEntry& entry : *entries) runs.push_back(kestruneRunLogEntryJSON(entry));
  OrderedJSON out = OrderedJSON::object();
  out["bot"] = bot.Name;
  out["handle"] = bot.Handle;
  out["message"] = "pass --run or --message to open a matched Claude/Codex transcript";
  out["runs"] = std::move(runs);
  return printJSON(cli.out, out);
}

Status runKestruneLogsRunMode(CommandEnv& cli, bus::Store& store,
                              const kestruneLogsOptions& options, const bus::BotRegistryEntry& bot,
                              const TranscriptOpener& openTranscriptFile) {
  // Any failure, from finding the message to matching a transcript, returns before anything is
  // opened or printed.
  Result<bus::MessageEnvelope> message =
      findKestruneRunLogMessage(store, options.Run, options.Message, bot);
  if (!message) return Fail(message.error());
  const std::string runID = bus::kestruneRunIDFromMessage(*message);
  Result<bus::kestruneTranscriptMatch> match = bus::findKestruneTranscript(
      {.ClaudeHome = options.ClaudeHome, .CodexHome = options.CodexHome}, bot, *message);
  if (!match) return Fail(match.error());
  kestruneRunLogEntry entry = kestruneRunLogEntryFromMessage(bot, *message);
  entry.Transcript = *match;
  // The opener runs only in text mode without --no-open. If it fails, the command fails with "open
  // transcript: …" and prints nothing. In JSON mode entry.Opened stays false, so the run object
  // has no "opened" key.
  if (!options.JSON && !options.NoOpen) {
    if (Status opened = openTranscriptFile(match->Path); !opened) {
      return Fail(Error::Wrap("open transcript", opened.error()));
    }
    entry.Opened = true;
  }
  if (!options.JSON) return printKestruneRunLogResult(cli.out, entry);
  OrderedJSON out = OrderedJSON::object();
  out["bot"] = bot.Name;
  out["handle"] = bot.Handle;
  out["message"] = "transcript matched the local run notification line";
  // Always false, because the opener is never called in JSON mode.
  out["opened"] = false;
  out["run"] = kestruneRunLogEntryJSON(entry);
  out["run_id"] = runID;
  return printJSON(cli.out, out);
}

// The whole command for parsed options. Nothing reaches standard output
// before the command has succeeded up to its output.
Status runKestruneLogsWithOptions(CommandEnv& cli, const kestruneLogsOptions& options,
                                  const TranscriptOpener& openTranscriptFile) {
  // Checks run in this order: bot present, run id format, message id format, then both ids given.
  // An invalid run id is therefore reported even when a message id was also given.
  if (TrimUnicodeSpace(options.Bot).empty()) return Fail("kestrune logs requires --bot");
  if (!options.Run.empty() && !MatchesWhole(kestruneLogsRunIDPattern(), options.Run)) {
    return Fail("invalid Kestrune run id");
  }
  if (!options.Message.empty() && !MatchesWhole(Patterns().messageIDPattern, options.Message)) {
    return Fail("invalid local message id");
  }
  if (!options.Run.empty() && !options.Message.empty()) {
    return Fail("pass either --run or --message, not both");
  }
  // Normalised here even when run mode will ignore it.
  const int64_t limit = normalizeKestruneLogsLimit(options.Limit);

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, options.Home);
  if (!paths) return Fail(paths.error());
  std::string kestruneHome = options.KestruneHome;
  // An empty --kestrune-home falls back to the bus configuration's value, and ResolveKestruneHome
  // then turns the result, possibly still empty, into a path.
  if (kestruneHome.empty()) kestruneHome = persistedCLIKestruneHome("", *paths);
  Result<std::string> resolvedKestruneHome = bus::ResolveKestruneHome(kestruneHome);
  if (!resolvedKestruneHome) return Fail(resolvedKestruneHome.error());

  // Profile load errors do not stop the command on their own. They matter only when the bot is not
  // found, and then the first one is added to the message.
  bus::ProfileLoadResult loaded = bus::LoadProfileState(
      {.Paths = *paths, .KestruneHome = *resolvedKestruneHome, .DefaultBaseURL = ""});
  std::optional<kestruneInstalledBot> selected =
      findKestruneInstalledBot(loaded.State, options.Bot);
  if (!selected) {
    if (!loaded.Errors.empty()) {
      return Fail("Kestrune bot " + GoQuote(options.Bot) +
                  " was not found; profile load reported: " + loaded.Errors.front().Message);
    }
    return Fail("Kestrune bot " + GoQuote(options.Bot) + " was not found");
  }
  const bus::BotRegistryEntry& bot = selected->Bot;

  Result<std::unique_ptr<bus::Store>> opened = bus::OpenExistingStore(*paths);
  if (!opened) {
    // A store that was never created gets a message telling the user how to create it. Other open
    // errors pass through unchanged.
    if (opened.error().Is(bus::ErrStoreNotInitialized())) {
      return Fail(
          "local message history is not initialized; run `vantle bus install` or start the "
          "Kestrune runtime first");
    }
    return Fail(opened.error());
  }
  std::unique_ptr<bus::Store> store = std::move(*opened);
  RunLogStoreCloser closer{store};
  // The daemon may be writing beside this read: wait for its locks as its own
  // connection would rather than failing at once.
  if (Status s = store->db().Exec(kRunLogReaderBusyTimeout); !s) return s;

  // Either id selects run mode. Both together were refused earlier.
  if (!options.Run.empty() || !options.Message.empty()) {
    return runKestruneLogsRunMode(cli, *store, options, bot, openTranscriptFile);
  }
  return runKestruneLogsListMode(cli, *store, options, limit, bot);
}

}  // namespace

Status runKestruneLogs(CommandEnv& cli, const std::vector<std::string>& args) {
  // The runner lives until runKestruneLogs returns. The lambda captures it and the environment by
  // reference, so the opener must only be called during that call.
  SystemProcessRunner runner;
  const Environment& env = cli.env;
  return runKestruneLogs(cli, args, [&runner, &env](const std::string& path) {
    return openDefaultFile(runner, env, path);
  });
}

Status runKestruneLogs(CommandEnv& cli, const std::vector<std::string>& args,
                       const TranscriptOpener& openTranscriptFile) {
  // Parse errors and flag help are written to standard error by the FlagSet.
  FlagSet fs("vantle kestrune logs", cli.err);
  kestruneLogsOptions options;
  // --run and --message go into locals so they can be trimmed before validation. --bot is kept as
  // typed for messages and trimmed only in the lookup.
  std::string run, message;
  fs.StringVar(&options.Home, "home", "", kHomeUsage);
  fs.StringVar(&options.KestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.StringVar(&options.Bot, "bot", "", "bot name or handle");
  fs.StringVar(&run, "run", "", "Kestrune run id");
  fs.StringVar(&message, "message", "", "local message id");
  fs.StringVar(&options.ClaudeHome, "claude-home", "", "Claude Code home directory");
  fs.StringVar(&options.CodexHome, "codex-home", "", "Codex home directory");
  fs.BoolVar(&options.JSON, "json", false, "print JSON");
  fs.BoolVar(&options.NoOpen, "no-open", false, "do not open the matched transcript");
  fs.IntVar(&options.Limit, "limit", kKestruneLogsDefaultLimit, "recent run count when listing");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  // Any word left after the flags is refused.
  if (!fs.Args().empty()) return Fail("kestrune logs does not accept positional arguments");
  options.Run = std::string(TrimUnicodeSpace(run));
  options.Message = std::string(TrimUnicodeSpace(message));
  return runKestruneLogsWithOptions(cli, options, openTranscriptFile);
}

int64_t normalizeKestruneLogsLimit(int64_t limit) {
  if (limit < 1) return kKestruneLogsDefaultLimit;
  return std::min(limit, kKestruneLogsMaxLimit);
}

Result<bus::MessageEnvelope> findKestruneRunLogMessage(bus::Store& store, std::string_view runID,
                                                       std::string_view messageID,
                                                       const bus::BotRegistryEntry& bot) {
  // Message-id lookup: the message is fetched under the bot's handle, then must be a Kestrune task
  // for the same bot name and handle. A not-found error is reworded, and other errors pass
  // through.
  if (!messageID.empty()) {
    Result<bus::MessageEnvelope> message = bus::GetInboxMessage(store, bot.Handle, messageID);
    if (!message) {
      if (message.error().Is(bus::errMessageNotFound())) {
        return Fail("local message " + std::string(messageID) + " was not found for " + bot.Handle);
      }
      return Fail(message.error());
    }
    if (message->Kind != bus::kKestruneTaskKind || message->BotName != bot.Name ||
        message->Profile != bot.Handle) {
      return Fail("local message " + std::string(messageID) + " is not a Kestrune task for " +
                  bot.Handle);
    }
    return message;
  }
  // Run-id lookup pages through the bot's task messages in store order and returns the first
  // message whose run id matches. It stops on the same short-page or stalled-cursor test as the
  // full listing.
  std::string cursor;
  for (;;) {
    Result<std::vector<bus::MessageEnvelope>> page =
        listKestruneTaskMessagePage(store, cursor, bot);
    if (!page) return Fail(page.error());
    for (bus::MessageEnvelope& message : *page) {
      if (bus::kestruneRunIDFromMessage(message) == runID) return std::move(message);
    }
    if (static_cast<int64_t>(page->size()) < kKestruneTaskPageSize || page->back().ID == cursor) {
      break;
    }
    cursor = page->back().ID;
  }
  return Fail("Kestrune run " + std::string(runID) +
              " was not found in local message history for " + bot.Handle);
}

std::string kestruneRunLogCommand(std::string_view handle, std::string_view runID,
                                  std::string_view messageID) {
  // The handle is always quoted as needed. The run id is preferred, and the message id is used
  // only when the entry has no run id. For example, acme.reviewer with ktr_abcdefgh gives "vantle
  // kestrune logs --bot acme.reviewer --run ktr_abcdefgh".
  std::string command = "vantle kestrune logs --bot " + shellQuoteArg(handle);
  if (!runID.empty()) return command + " --run " + shellQuoteArg(runID);
  return command + " --message " + shellQuoteArg(messageID);
}

std::string shellQuoteArg(std::string_view text) {
  // all_of is true for an empty string, so the emptiness test sends "" to shellQuote. Text such as
  // "a b", which contains a space, is quoted too.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isShellSafeArgChar(static_cast<unsigned char>(c));
      })) {
    return std::string(text);
  }
  return bus::shellQuote(text);
}

// The values below come from message refs the service sent and from
// transcripts: each is shown with its control characters escaped.
std::string kestruneRunLogListText(const std::vector<kestruneRunLogEntry>& entries,
                                   const bus::BotRegistryEntry& bot) {
  const auto shown = [](std::string_view value) { return EscapeTerminalControls(value); };
  std::string text = "bot: " + shown(bot.Name) + " (" + shown(bot.Handle) + ")\n";
  // With no entries the text is the bot line plus one "none found" line.
  if (entries.empty()) return text + "runs: none found in local message history\n";
  text += "runs:\n";
  for (const kestruneRunLogEntry& entry : entries) {
    // Shows the same time the list was sorted by, and each entry takes two lines: a summary, then
    // the command that opens it.
    const std::string& when = entry.ScheduledFor.empty() ? entry.CreatedAt : entry.ScheduledFor;
    text += "- " + shown(when) + "  " + shown(entry.RunID) + "  " + shown(entry.MessageID) + "  " +
            shown(entry.DeliveryState) + "\n";
    text += "  open: " + shown(entry.Command) + "\n";
  }
  return text;
}

std::string kestruneRunLogResultText(const kestruneRunLogEntry& entry) {
  const auto shown = [](std::string_view value) { return EscapeTerminalControls(value); };
  // Transcript lines appear only when a match is attached. The session id and cwd lines are left
  // out when empty, and the "opened" line appears only after a successful open.
  std::string text = "run: " + shown(entry.RunID) + "\nmessage: " + shown(entry.MessageID) + "\n";
  if (entry.Transcript) {
    const bus::kestruneTranscriptMatch& match = *entry.Transcript;
    text += "transcript: " + shown(match.Path) + ":" + std::to_string(match.Line) + "\n";
    text += "runtime: " + shown(match.Runtime) + "\n";
    if (!match.RuntimeSessionID.empty()) {
      text += "runtime_session_id: " + shown(match.RuntimeSessionID) + "\n";
    }
    if (!match.CWD.empty()) text += "cwd: " + shown(match.CWD) + "\n";
    if (entry.Opened) text += "opened: " + shown(match.Path) + "\n";
  }
  return text;
}

}  // namespace vantle::cmd
