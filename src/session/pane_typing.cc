#include "session/pane_typing.h"

#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "core/kestrune_orientation.h"
#include "core/startup_prompt.h"
#include "sync/brain_projection.h"
#include "sync/local_sync_env.h"

namespace vantle::bus {
namespace {

// The largest piece of text typed with one SendLiteral, in bytes.
constexpr size_t kTmuxLiteralChunkBytes = 512;

// The outcome of sendKestruneMultilineOrientation.
struct OrientationSend {
  bool handled = false;              // false: the caller types the one-line instruction
  std::optional<SocketError> error;  // only when handled
};

void warnTyping(SessionPart& sessions, std::string_view event, SortedJSON data) {
  if (structuredLogger* log = sessions.diagnostics().logger()) log->warn(event, data);
}

SortedJSON botWarning(std::string_view handle, const BotRegistryEntry& bot, const Error& err) {
  SortedJSON data = SortedJSON::object();
  data["handle"] = std::string(handle);
  data["bot_name"] = bot.Name;
  data["error"] = err.message();
  return data;
}

// The docs root and sync root of library sync (no brain root).
startupInstructionPaths orientationPaths(const SessionPart& sessions) {
  localSyncOrientation roots = localSyncOrientationPaths(sessions.paths(), sessions.clock());
  return startupInstructionPaths{.DocsRoot = std::move(roots.DocsRoot),
                                 .SyncRoot = std::move(roots.SyncRoot)};
}

SocketError typingError(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

}  // namespace

std::vector<std::string_view> chunkTmuxText(std::string_view text) {
  if (text.size() <= kTmuxLiteralChunkBytes) return {text};
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < text.size(); at += kTmuxLiteralChunkBytes) {
    pieces.push_back(text.substr(at, kTmuxLiteralChunkBytes));
  }
  return pieces;
}

TmuxPromptSend sendTmuxPrompt(TmuxController& tmux, const Context& ctx, const std::string& target,
                              std::string_view text) {
  for (std::string_view piece : chunkTmuxText(text)) {
    if (ctx.Done()) return {};
    if (Status sent = tmux.SendLiteral(ctx, target, std::string(piece)); !sent) {
      return {kSendLiteralStage, Fail(sent.error())};
    }
  }
  return {};
}

namespace {

// Whether the pasted orientation is on: VANTLE_BUS_KESTRUNE_MULTILINE_ORIENTATION,
// read on every call, is anything but exactly "0".
bool kestruneMultilineOrientationEnabled() {
  const char* value = std::getenv(kKestruneMultilineOrientationEnv);
  return value == nullptr || std::strcmp(value, "0") != 0;
}

// The one-line instruction for bot acting as handle: the Kestrune form when
// the bot has a brain reference with a resolvable brain folder (a failure is
// warned as "runtime.startup_instruction.kestrune_fallback"), else the plain
// form; the docs and sync roots of library sync. The caller may hold any lock
// but the profile lock.
Result<std::string> buildStartupInstructionForBot(SessionPart& sessions, std::string_view baseURL,
                                                  std::string_view handle,
                                                  const BotRegistryEntry& bot) {
  startupInstructionPaths paths = orientationPaths(sessions);
  if (bot.BrainRef) {
    Result<std::string> hint = ResolveKestruneBrainProjectionHint(sessions.paths(), bot);
    if (hint && !hint->empty()) {
      startupInstructionPaths kestrune = paths;
      kestrune.BrainRoot = *hint;
      Result<std::string> text = formatKestruneTmuxStartupInstruction(
          baseURL, bot.Name, bot.DisplayName, handle, kestrune);
      if (text) return text;
      warnTyping(sessions, "runtime.startup_instruction.kestrune_fallback",
                 botWarning(handle, bot, text.error()));
    }
  }
  return formatTmuxStartupInstruction(baseURL, handle, paths);
}

// Pastes the setup orientation of a Kestrune bot into target and presses
// Enter after the submit delay. Not handled (nothing typed, no error) when
// the switch is off, no brain folder can be named, the text cannot be built
// or the paste fails (both warned). Once pasted: CANCELED "kestrune
// orientation canceled before submit", CONFLICT "session is not running" or
// UPSTREAM_ERROR "could not submit kestrune orientation" (retryable). The
// caller holds the tmux session's nudge lock, not the profile lock.
OrientationSend sendKestruneMultilineOrientation(SessionPart& sessions, const Context& ctx,
                                                 const std::string& target,
                                                 std::string_view handle,
                                                 const BotRegistryEntry& bot) {
  if (!kestruneMultilineOrientationEnabled()) return {};
  std::string brainRoot;
  std::string problem;
  if (Result<std::string> valid = ValidateKestruneBrainProjection(sessions.paths(), bot)) {
    brainRoot = *valid;
  } else {
    problem = valid.error().message();
    Result<std::string> hint = ResolveKestruneBrainProjectionHint(sessions.paths(), bot);
    if (!hint || hint->empty()) return {};
    brainRoot = *hint;
  }
  bool bootstrapPresent = false;
  if (problem.empty()) {
    Result<bool> present = KestruneBootstrapPresent(brainRoot);
    if (present) {
      bootstrapPresent = *present;
    } else {
      problem = present.error().message();
    }
  }

  std::string baseURL;
  if (std::optional<AgentProfile> profile = sessions.profiles().cloudNotificationProfile(handle)) {
    baseURL = profile->BaseURL;
  }
  Result<std::string> text = BuildKestruneSetupOrientation(
      KestruneSetupOrientationInput{.BotName = bot.Name, .DisplayName = bot.DisplayName,
                                    .Handle = std::string(handle), .BrainRoot = brainRoot,
                                    .BaseURL = baseURL,
                                    .DocsRoot = orientationPaths(sessions).DocsRoot,
                                    .BootstrapPresent = bootstrapPresent,
                                    .BootstrapError = problem});
  if (!text) {
    warnTyping(sessions, "runtime.startup_instruction.kestrune_multiline_build_failed",
               botWarning(handle, bot, text.error()));
    return {};
  }
  std::string orientation = std::move(*text);
  while (!orientation.empty() && (orientation.back() == '\n' || orientation.back() == '\r')) {
    orientation.pop_back();
  }
  if (Status pasted = sessions.tmux().PasteText(ctx, target, orientation); !pasted) {
    warnTyping(sessions, "runtime.startup_instruction.kestrune_multiline_paste_failed",
               botWarning(handle, bot, pasted.error()));
    return {};
  }

  if (Status settled = waitForTmuxSubmitSettle(sessions, ctx); !settled || ctx.Done()) {
    return {true, typingError(kCanceled, "kestrune orientation canceled before submit", false)};
  }
  if (Status entered = sessions.tmux().SendEnter(ctx, target); !entered) {
    if (entered.error().Is(errTmuxSessionNotRunning())) {
      return {true, typingError(kConflict, "session is not running", false)};
    }
    return {true, typingError(kUpstreamError, "could not submit kestrune orientation", true)};
  }
  return {true, std::nullopt};
}

}  // namespace

std::optional<SocketError> sendTmuxStartupInstruction(SessionPart& sessions, const Context& ctx,
                                                      const std::string& sessionName,
                                                      const std::string& target,
                                                      std::string_view baseURL,
                                                      std::string_view handle,
                                                      const BotRegistryEntry& bot) {
  SessionNudgeLockHold hold(sessions.nudgeLocks(), sessionName);

  if (bot.BrainRef) {
    OrientationSend oriented = sendKestruneMultilineOrientation(sessions, ctx, target, handle, bot);
    if (oriented.handled) return oriented.error;
  }

  Result<std::string> instruction = buildStartupInstructionForBot(sessions, baseURL, handle, bot);
  if (!instruction) {
    SortedJSON data = botWarning(handle, bot, instruction.error());
    data["session_name"] = sessionName;
    warnTyping(sessions, "runtime.startup_instruction.skipped", std::move(data));
    return typingError(kValidationError, "invalid startup instruction", false);
  }

  if (TmuxPromptSend typed = sendTmuxPrompt(sessions.tmux(), ctx, target, *instruction);
      !typed.status) {
    if (typed.status.error().Is(errTmuxSessionNotRunning())) {
      return typingError(kConflict, "session is not running", false);
    }
    return typingError(kUpstreamError, "could not send startup instruction", true);
  }
  const SocketError canceled =
      typingError(kCanceled, "startup instruction canceled before submit", false);
  if (ctx.Done()) return canceled;
  if (Status settled = waitForTmuxSubmitSettle(sessions, ctx); !settled || ctx.Done()) {
    return canceled;
  }
  if (Status entered = sessions.tmux().SendEnter(ctx, target); !entered) {
    if (entered.error().Is(errTmuxSessionNotRunning())) {
      return typingError(kConflict, "session is not running", false);
    }
    return typingError(kUpstreamError, "could not submit startup instruction", true);
  }
  return std::nullopt;
}

}  // namespace vantle::bus
