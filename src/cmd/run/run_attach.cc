#include "cmd/run/run_attach.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/filepath.h"
#include "base/patterns.h"
#include "base/safe_env.h"
#include "base/sleep_context.h"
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

// tmux's answers while a server winds down: it closed the connection before
// answering, or it has no session left. Either way the session is gone, but
// the server may still be there for a moment.
bool serverWindingDown(std::string_view output) {
  return output.find("server exited unexpectedly") != std::string_view::npos ||
         output.find("no current target") != std::string_view::npos;
}

// Runs "tmux -L <socket> <args>" for session with both outputs captured: the
// output on status 0, nullopt when the output says the session or its server
// is gone, else an error naming the verb (args' first word). While the server
// winds down it is asked again every kWindDownPoll for up to kWindDownLimit,
// so that the command goes on only once the server is gone; after that the
// answer counts as gone.
Result<std::optional<std::string>> runSessionCommand(const Context& ctx, const Environment& env,
                                                     std::string_view session,
                                                     const std::vector<std::string>& args) {
  constexpr std::chrono::milliseconds kWindDownPoll{25};
  constexpr std::chrono::seconds kWindDownLimit{2};
  Result<std::string> socket = runtimeTmuxSocket(session);
  if (!socket) return Fail(socket.error());
  Result<std::string> tmux = LookPath("tmux", env.Get("PATH"));
  if (!tmux) return Fail(tmux.error());
  std::vector<std::string> argv = {"-L", *socket};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> entries = runtimeTmuxEnvEntries(env);
  const auto windDownEnd = std::chrono::steady_clock::now() + kWindDownLimit;
  for (;;) {
    Result<CapturedProcess> ran =
        RunCaptured(ctx, *tmux, argv, entries, std::nullopt, CaptureOutput::kCombined);
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    if (!ran) return Fail(ran.error());
    if (ran->exitCode == 0) return std::optional<std::string>(std::move(ran->output));
    if (bus::tmuxHasSessionMissingOutput(ran->output)) return std::optional<std::string>();
    if (serverWindingDown(ran->output)) {
      if (std::chrono::steady_clock::now() >= windDownEnd) return std::optional<std::string>();
      if (!sleepWithContext(ctx, kWindDownPoll)) return Fail(ctx.Err().value_or(Error("ended")));
      continue;
    }
    std::string text = "tmux " + args.front() + ": " + ExitStatusError(*ran).message();
    if (std::string output = trimmed(ran->output); !output.empty()) text += ": " + output;
    return Fail(std::move(text));
  }
}

}  // namespace

std::vector<std::string> runtimeTmuxEnvEntries(const Environment& env) {
  std::vector<std::string> entries = env.Entries();
  // The daemon's tmux never sees a TMUX_TMPDIR its filter drops, so its
  // servers sit in tmux's default folder.
  std::erase_if(entries, [](const std::string& entry) {
    return envKey(entry) == "TMUX_TMPDIR" && safeProcessEnv({entry}).empty();
  });
  return entries;
}

std::string currentTmuxSocketName(const Environment& env) {
  const std::string tmux = env.Get("TMUX");
  if (tmux.empty()) return "";
  return BaseName(std::string_view(tmux).substr(0, tmux.find(',')));
}

Status attachRuntimeTmuxSession(const Environment& env, ProcessRunner& runner,
                                std::string_view session) {
  Result<std::string> socket = runtimeTmuxSocket(session);
  if (!socket) return Fail(socket.error());
  std::vector<std::string> entries = runtimeTmuxEnvEntries(env);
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
  const std::string name(session);
  Result<std::optional<std::string>> ran =
      runSessionCommand(Context::Background(), env, session, {"has-session", "-t", name});
  if (!ran) return Fail(ran.error());
  return ran->has_value();
}

Result<bool> endUnattachedRuntimeTmuxSession(const Environment& env, std::string_view session) {
  // The marker the server prints instead of ending a session a client has
  // reached; a session never attached has an empty last-attached time.
  constexpr char kReached[] = "reached";
  auto [ctx, cancel] = WithTimeout(Context::Background(), kEndRuntimeSessionLimit);
  ScopedCancel cancelOnExit(cancel);
  const std::string name(session);
  Result<std::optional<std::string>> ran =
      runSessionCommand(ctx, env, session,
                        {"if-shell", "-F", "-t", name, "#{session_last_attached}",
                         std::string("display-message -p ") + kReached, "kill-session -t " + name});
  if (!ran) return Fail(ran.error());
  if (!ran->has_value()) return true;
  return trimmed(**ran) != kReached;
}

}  // namespace vantle::cmd
