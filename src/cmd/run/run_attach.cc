#include "cmd/run/run_attach.h"

#include <optional>
#include <vector>

#include "base/context.h"
#include "base/filepath.h"
#include "base/patterns.h"
#include "cmd/output.h"
#include "session/tmux_names.h"

namespace vantle::cmd {
namespace {

// The socket name of a session that `vantle run` may attach to or probe.
Result<std::string> runtimeTmuxSocket(std::string_view session) {
  if (!MatchesWhole(Patterns().tmuxSessionNamePattern, session)) {
    return Fail("invalid runtime tmux session");
  }
  return bus::TmuxSocketNameForSession(session);
}

std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string currentTmuxSocketName(const Environment& env) {
  const std::string tmux = env.Get("TMUX");
  if (tmux.empty()) return "";
  return BaseName(std::string_view(tmux).substr(0, tmux.find(',')));
}

Status attachRuntimeTmuxSession(const Environment& env, ProcessRunner& runner,
                                std::string_view session) {
  Result<std::string> socket = runtimeTmuxSocket(session);
  if (!socket) return Fail(socket.error());
  std::vector<std::string> entries = env.Entries();
  std::string verb = "attach-session";
  if (env.Present("TMUX")) {
    if (currentTmuxSocketName(env) == *socket) {
      verb = "switch-client";
    } else {
      // tmux refuses to nest a client unless TMUX is gone.
      std::erase_if(entries, [](const std::string& e) { return e.starts_with("TMUX="); });
    }
  }
  Result<int> status =
      runner.RunForeground("tmux", {"-L", *socket, verb, "-t", std::string(session)}, "", entries);
  if (!status) return Fail(status.error());
  if (*status != 0) return Fail(exitStatusError(*status));
  return Ok();
}

bool runtimeTmuxHasSessionMissingOutput(std::string_view output) {
  return bus::tmuxHasSessionMissingOutput(output);
}

Result<bool> runtimeTmuxSessionExists(const Environment& env, std::string_view session) {
  Result<std::string> socket = runtimeTmuxSocket(session);
  if (!socket) return Fail(socket.error());
  Result<std::string> tmux = LookPath("tmux", env.Get("PATH"));
  if (!tmux) return Fail(tmux.error());
  Result<CapturedProcess> ran = RunCaptured(
      Context::Background(), *tmux, {"-L", *socket, "has-session", "-t", std::string(session)},
      env.Entries(), std::nullopt, CaptureOutput::kCombined);
  if (!ran) return Fail(ran.error());
  if (ran->exitCode == 0) return true;
  if (runtimeTmuxHasSessionMissingOutput(ran->output)) return false;
  std::string text = "tmux has-session: " + ExitStatusError(*ran).message();
  if (std::string output = trimmed(ran->output); !output.empty()) text += ": " + output;
  return Fail(std::move(text));
}

}  // namespace vantle::cmd
