/*
 * Validates and builds the strings that vantle hands to tmux: session names, socket names, the
 * session part of pane targets, generated session names, the shell launch command and the nudge
 * line. It also recognizes tmux output meaning a session, pane or server is gone. Validators
 * return Status and builders return Result. Each builder checks its inputs before composing, and
 * some also recheck the result.
 */
#include "session/tmux_names.h"

#include <cctype>

#include "base/patterns.h"
#include "base/sha256.h"
#include "base/secret.h"
#include "base/trusted_path.h"
#include "home/bot_name.h"

namespace vantle::bus {
namespace {

// A name must match the session-name pattern as a whole and must also contain no secret value.
bool isTmuxSessionNameForm(std::string_view name) {
  return MatchesWhole(Patterns().tmuxSessionNamePattern, name) && !containsSecretValue(name);
}

}  // namespace

Status validateTmuxSessionName(std::string_view name) {
  if (!isTmuxSessionNameForm(name)) return Fail("invalid tmux session name");
  return Ok();
}

// A socket name obeys the session-name rules and, in addition, must contain no '/'.
Status validateTmuxSocketName(std::string_view name) {
  if (!isTmuxSessionNameForm(name) || name.find('/') != std::string_view::npos) {
    return Fail("invalid tmux socket name");
  }
  return Ok();
}

// The socket is named after the session itself, once the name passes both sets of checks.
Result<std::string> TmuxSocketNameForSession(std::string_view session) {
  if (Status ok = validateTmuxSessionName(session); !ok) return Fail(ok.error());
  if (Status ok = validateTmuxSocketName(session); !ok) return Fail(ok.error());
  return std::string(session);
}

// Targets without a valid session part, such as pane ids like "%12", yield an empty socket name,
// which the controller sends to tmux's default server without -L.
Result<std::string> TmuxSocketNameForPaneTarget(std::string_view target) {
  if (Status ok = validateTmuxPaneTarget(target); !ok) return Fail(ok.error());
  auto [session, ok] = TmuxPaneTargetSession(target);
  if (!ok) return std::string();
  return TmuxSocketNameForSession(session);
}

// The session part is everything before the first ':'. For example, "vantle-abc:0.1" gives
// "vantle-abc". A target with no colon, a leading colon or an invalid session part gives false.
std::pair<std::string, bool> TmuxPaneTargetSession(std::string_view target) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return {"", false};
  std::string_view session = target.substr(0, colon);
  if (!validateTmuxSessionName(session)) return {"", false};
  return {std::string(session), true};
}

// The search is a case-insensitive substring match on any of the five phrases, so extra text
// around the message does not matter.
bool tmuxHasSessionMissingOutput(std::string_view output) {
  std::string lower(output);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view needle : {"can't find session", "can't find pane", "can't find window",
                                  "no server running", "no such file or directory"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The session id is hashed and its first 12 hex characters are appended, so the name length does
// not depend on the id. The result is still checked against the session-name rules.
Result<std::string> tmuxSessionName(std::string_view botName, std::string_view sessionID) {
  if (!isBotName(botName)) return Fail("invalid bot name");
  if (!MatchesWhole(Patterns().sessionIDPattern, sessionID)) return Fail("invalid session id");
  const std::string digest = Sha256Hex(sessionID);
  std::string name = "vantle-" + std::string(botName) + "-" + digest.substr(0, 12);
  if (Status ok = validateTmuxSessionName(name); !ok) return Fail(ok.error());
  return name;
}

// Wraps the text in single quotes and turns each quote into '\'' (close, escaped quote, reopen).
// For example, it's becomes 'it'\''s'.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Both ids must match their patterns in full, and the binary must pass the local path check,
// before the command is built.
Result<std::string> sessionExecCommand(std::string_view executablePath, std::string_view sessionID,
                                       std::string_view generation) {
  if (!MatchesWhole(Patterns().sessionIDPattern, sessionID) ||
      !MatchesWhole(Patterns().generationIDPattern, generation)) {
    return Fail("invalid managed-session id");
  }
  if (!isSafeAbsoluteLocalPath(executablePath)) return Fail("invalid vantle binary path");
  // The ids are not quoted: their patterns admit no shell metacharacter.
  return shellQuote(executablePath) + " session-exec " + std::string(sessionID) + " " +
         std::string(generation);
}

// The bot name and message id are checked against their forms, and the finished line is then
// scanned for shell characters.
Result<std::string> formatTmuxNudge(std::string_view botName, std::string_view messageID) {
  if (!isBotName(botName) || !MatchesWhole(Patterns().messageIDPattern, messageID)) {
    return Fail("invalid nudge input");
  }
  std::string line = "# vantle message for " + std::string(botName) +
                     ": run vantle messages receive " + std::string(messageID) +
                     ". If no visible reply is needed run vantle activity complete " +
                     std::string(messageID);
  // The explicit length of 12 keeps the trailing NUL in the character set, which a plain literal
  // would end before.
  if (line.find_first_of(std::string_view("`\"'$;&|<>\r\n\0", 12)) != std::string::npos) {
    return Fail("unsafe nudge text");
  }
  return line;
}

}  // namespace vantle::bus
