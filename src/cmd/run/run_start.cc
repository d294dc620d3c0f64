#include "cmd/run/run_start.h"

#include <optional>
#include <string>

#include "base/context.h"
#include "cmd/daemon_client.h"
#include "cmd/identity.h"
#include "cmd/run/run_daemon_requests.h"
#include "cmd/run/run_exit_output.h"
#include "cmd/run/run_fallbacks.h"
#include "cmd/run/run_managed_runtime.h"
#include "cmd/run/run_resolve.h"
#include "cmd/run/run_shortcut.h"
#include "cmd/run/run_telemetry.h"

namespace vantle::cmd {
namespace {

constexpr char kRunNeedsTerminal[] =
    "vantle run needs a terminal to attach to; standard input is not a terminal, so no runtime "
    "was started";

// The runtime the command goes on with, and whether the command started it.
struct chosenRuntime {
  bus::TransientRuntimeRecord Runtime;
  bool StartedHere = false;
};

// The bot's handle, runtime and arguments in the options.
void applyKestruneBot(runtimeRunOptions& options, const bus::BotRegistryEntry& bot) {
  options.Profile = bot.Handle;
  options.Runtime = bot.ManagedSession.Runtime.empty() ? "claude" : bot.ManagedSession.Runtime;
  if (options.Runtime == "codex") {
    options.Args = {"--yolo"};
  } else {
    options.Args = {"--agent", bot.Name, "--dangerously-skip-permissions"};
  }
}

// The managed session attached: success when the attach succeeded or the
// session is gone afterwards; nothing printed, nothing stopped.
Status attachManagedSession(CommandEnv& cli, const runtimeRunLauncher& launcher,
                            const bus::Paths& paths, const runtimeRunOptions& options,
                            const bus::SessionRecord& session) {
  Result<std::string> runtime =
      validateRequestedManagedRuntime(session.Profile, session.Runtime, options.Runtime);
  if (!runtime) return Fail(runtime.error());
  emitKestruneLocalRuntimeStarted(cli.env, launcher.emitKestruneSetupTelemetry, paths, options);
  Status attached = launcher.attachRuntimeSession(cli, session.SessionName);
  if (attached) return Ok();
  Result<bool> exists = launcher.runtimeSessionExists(cli, session.SessionName);
  if (!exists || *exists) return attached;
  return Ok();
}

// The runtime attached and cleaned up after as the record and its origin say.
Status attachTransientRuntime(CommandEnv& cli, const runtimeRunLauncher& launcher,
                              const bus::Paths& paths, const runtimeRunOptions& options,
                              const chosenRuntime& chosen) {
  const bus::TransientRuntimeRecord& runtime = chosen.Runtime;
  if (runtime.State == bus::kTransientRuntimeStateExited) {
    // It ended before it could be attached.
    printRuntimeExitOutput(cli.out, runtime.OutputLogPath);
    return Ok();
  }
  if (chosen.StartedHere) {
    emitKestruneLocalRuntimeStarted(cli.env, launcher.emitKestruneSetupTelemetry, paths, options);
  }
  Status attached = launcher.attachRuntimeSession(cli, runtime.SessionName);
  // The probe alone tells: a request to the daemon here would clear the
  // runtime before its own watcher has seen it go.
  Result<bool> exists = launcher.runtimeSessionExists(cli, runtime.SessionName);
  const bool gone = exists && !*exists;
  if (gone) printRuntimeExitOutput(cli.out, runtime.OutputLogPath);
  if (attached || gone) return Ok();
  if (chosen.StartedHere) {
    // A session no client ever reached holds nothing of the user's: it ends
    // (or is found gone already), and only then does the daemon let go of
    // it. One that a client reached, however that client ended, was left
    // like a detach and runs on. A session that could not be ended stays
    // tracked, so that `vantle runtime list` still shows it.
    Result<bool> ended = launcher.endUnattachedRuntimeSession(cli, runtime.SessionName);
    if (ended && *ended) {
      (void)stopRuntimeViaDaemon(Context::Background(), cli.env, runtime.Profile, runtime.RunID,
                                 paths);
    }
  }
  return attached;
}

}  // namespace

Status startRuntimeRun(CommandEnv& cli, const runtimeRunLauncher& launcher,
                       const runtimeRunOptions& given) {
  runtimeRunOptions options = given;
  if (options.Profile.empty() && options.BotName.empty()) {
    return Fail("vantle run requires --profile");
  }
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, options.Home);
  if (!paths) return Fail(paths.error());
  if (!options.BotName.empty()) {
    Result<bus::BotRegistryEntry> bot = resolveKestruneRunShortcut(options.BotName, *paths);
    if (!bot) return Fail(bot.error());
    applyKestruneBot(options, *bot);
  }
  const Context ctx = Context::Background();

  const bool mainRole = options.Role.empty() || options.Role == "main";
  std::optional<chosenRuntime> chosen;
  if (mainRole) {
    std::string expected = requestedManagedRuntimeName(options.Runtime);
    const std::optional<std::string> configured =
        configuredManagedSessionRuntime(options.Profile, *paths);
    if (configured) {
      Result<std::string> checked =
          validateRequestedManagedRuntime(options.Profile, *configured, options.Runtime);
      if (!checked) return Fail(checked.error());
      expected = *checked;
    }
    Result<managedSessionOutcome> managed = startManagedSessionViaDaemon(
        ctx, cli.env, options.Profile, expected, configured.has_value(), *paths);
    if (!managed) return Fail(managed.error());
    if (managed->Obtained) {
      return attachManagedSession(cli, launcher, *paths, options, managed->Session);
    }
    Result<existingRuntimeOutcome> existing =
        existingMainRuntimeViaDaemon(ctx, cli.env, options.Profile, *paths);
    if (!existing && !isRuntimeStatusUnsupportedError(existing.error())) {
      return Fail(existing.error());
    }
    if (existing && existing->Found) chosen = chosenRuntime{existing->Runtime, false};
  }

  if (!chosen) {
    Result<std::string> runtimePath = resolveRuntimeRunCommandPath(cli.env, options.Runtime);
    if (!runtimePath) return Fail(runtimePath.error());
    options.RuntimePath = *runtimePath;
    Result<std::string> cwd = resolveRuntimeRunCWDForOptions(*paths, options);
    if (!cwd) return Fail(cwd.error());
    // A runtime started without a terminal could never be attached. A task
    // runtime has asked the daemon nothing yet: a refused owner or a daemon
    // that is not there is still the first thing the command says.
    if (!launcher.standardInputIsTerminal(cli)) {
      if (!mainRole) {
        Status there = ownerReachesDaemonViaHealth(ctx, cli.env, options.Profile, *paths);
        if (!there) return there;
      }
      return Fail(kRunNeedsTerminal);
    }
    Result<runtimeStartOutcome> started =
        startRuntimeViaDaemon(ctx, cli.env, *cwd, *paths, options);
    if (!started) return Fail(started.error());
    chosen = chosenRuntime{started->Runtime, !started->Existing};
  }
  return attachTransientRuntime(cli, launcher, *paths, options, *chosen);
}

}  // namespace vantle::cmd
