// Typing into a runtime's pane: the common typing step, the startup
// instruction a new runtime receives, and the pasted setup orientation a
// Kestrune bot with a brain receives instead. Text is typed (or pasted), the
// submit delay waited, then Enter pressed, all under the tmux session's nudge
// lock so that nothing else lands inside the input line.
#ifndef VANTLE_SESSION_PANE_TYPING_H_
#define VANTLE_SESSION_PANE_TYPING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "home/registry.h"
#include "proto/protocol.h"
#include "session/session_part.h"
#include "session/tmux_controller.h"

namespace vantle::bus {

// The stage a failed sendTmuxPrompt reports.
inline constexpr std::string_view kSendLiteralStage = "send_literal";
// The switch of the pasted orientation: exactly "0" turns it off.
inline constexpr const char* kKestruneMultilineOrientationEnv =
    "VANTLE_BUS_KESTRUNE_MULTILINE_ORIENTATION";

// text in consecutive pieces of at most 512 bytes cut at fixed offsets (a
// multi-byte character may be cut; the pane joins it again). A text of at
// most 512 bytes, an empty one too, is one piece.
std::vector<std::string_view> chunkTmuxText(std::string_view text);

// The outcome of sendTmuxPrompt: the stage to report and the failure.
struct TmuxPromptSend {
  std::string_view stage = kSendLiteralStage;
  Status status;
};

// Types text into target piece by piece with SendLiteral; Enter is not
// pressed. A context that has ended stops the typing without an error (the
// caller checks it before Enter); a SendLiteral failure is returned at once,
// pieces already typed staying in the input line. The caller holds the tmux
// session's nudge lock.
TmuxPromptSend sendTmuxPrompt(TmuxController& tmux, const Context& ctx, const std::string& target,
                              std::string_view text);

// Sends a new runtime its startup instruction: the pasted orientation for a
// bot with a brain reference when that is handled, else the one-line
// instruction typed and submitted. Takes the tmux session's nudge lock
// itself (the caller must not hold it). Answers VALIDATION_ERROR "invalid
// startup instruction", CONFLICT "session is not running", UPSTREAM_ERROR
// "could not send startup instruction" / "could not submit startup
// instruction" (retryable), CANCELED "startup instruction canceled before
// submit"; none on success.
std::optional<SocketError> sendTmuxStartupInstruction(SessionPart& sessions, const Context& ctx,
                                                      const std::string& sessionName,
                                                      const std::string& target,
                                                      std::string_view baseURL,
                                                      std::string_view handle,
                                                      const BotRegistryEntry& bot);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_PANE_TYPING_H_
