/*
 * Carries out the uninstall steps in order, adding one uninstallAction per step, or several for
 * the plugin work, to the shared result. Steps that must succeed before anything is deleted return
 * an action that endsRun checks, and performUninstall returns early when it reports "error". The
 * session stop, the sync purge and the service removal are handled this way. Later steps only
 * append, so their failures are recorded but the removal goes on. Child commands go through the
 * host's runner and path lookup. The Vantle home, the Kestrune home and the plugin files share one
 * removed-path set.
 */
#include "service/uninstall_perform.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/unicode_space.h"
#include "proto/daemon_call.h"
#include "service/bus_service.h"
#include "service/child_executable.h"
#include "service/socket_reclaim.h"
#include "service/uninstall_plan.h"
#include "service/uninstall_removal.h"
#include "session/session_records.h"
#include "sync/logout.h"
#include "sync/sync_status.h"

namespace vantle::service {
namespace {

// The bound of one child command in a run.
constexpr Duration kUninstallCommandLimit = std::chrono::minutes(2);
// The limit handed to each sessions.stop call; the run's deadline bounds it.
constexpr Duration kUninstallSessionStopLimit = std::chrono::seconds(5);

// Builds an "error" action carrying err's message; callers pass "" as path when no path applies.
uninstallAction errorAction(std::string_view name, std::string path, const Error& err) {
  return {.Name = std::string(name),
          .StatusWord = std::string(kUninstallError),
          .Path = std::move(path),
          .Error = err.message()};
}

// Whether the run must stop after this step's action.
bool endsRun(const uninstallAction& action) { return action.StatusWord == kUninstallError; }

// One child command as action name, bounded by kUninstallCommandLimit: args
// the program and its arguments, detail {"output": trimmed output} when the
// output is not empty, "removed" or "error" with the failure.
uninstallAction runUninstallExternalCommand(const uninstallHost& host, const Context& ctx,
                                            std::string_view name, const std::string& program,
                                            const std::vector<std::string>& args) {
  // Bounded by kUninstallCommandLimit and ctx. The output and error come back together, so a
  // failed command can still report what it printed.
  childCommandOutput ran =
      runUninstallCommand(host.commands, ctx, kUninstallCommandLimit, program, args);
  // Starts as "removed" and is changed to "error" only if the run failed. Args always records the
  // full command line, program first.
  uninstallAction action{.Name = std::string(name), .StatusWord = std::string(kUninstallRemoved)};
  action.Args.push_back(program);
  action.Args.insert(action.Args.end(), args.begin(), args.end());
  if (!ran.output.empty()) {
    OrderedJSON detail = OrderedJSON::object();
    // Trimmed, so "plugin not installed\n" is stored as "plugin not installed". An empty output
    // leaves Detail unset, not an empty object.
    detail["output"] = std::string(TrimUnicodeSpace(ran.output));
    action.Detail = std::move(detail);
  }
  // A failure keeps the Args and any output detail, so the report shows what ran and what it
  // printed.
  if (ran.error) {
    action.StatusWord = kUninstallError;
    action.Error = ran.error->message();
  }
  return action;
}

// "uninstall_daemon": busUninstall of the home; "removed" with its map as
// detail, or "error".
uninstallAction uninstallDaemonForUninstall(const uninstallHost& host, const bus::Paths& paths) {
  constexpr std::string_view kName = "uninstall_daemon";
  // host.service must be set; it is dereferenced without a check.
  Result<SortedJSON> removed = busUninstall(*host.service, paths.Home);
  if (!removed) return errorAction(kName, paths.Home, removed.error());
  // The map's keys stay in the alphabetical order it holds them in.
  return {.Name = std::string(kName),
          .StatusWord = std::string(kUninstallRemoved),
          .Path = paths.Home,
          .Detail = OrderedJSON(*removed)};
}

// "reclaim_daemon_socket": "removed", or "warning" with the failure (which
// leaves ok alone).
uninstallAction reclaimSocketForUninstall(const uninstallHost& host, const bus::Paths& paths) {
  constexpr std::string_view kName = "reclaim_daemon_socket";
  // A failed reclaim is a warning, not an error, so endsRun is false and the homes are still
  // removed after it.
  if (Status reclaimed = reclaimDaemonSocket(*host.service, paths); !reclaimed) {
    return {.Name = std::string(kName),
            .StatusWord = std::string(kUninstallWarning),
            .Path = paths.Socket,
            .Error = reclaimed.error().message()};
  }
  return {.Name = std::string(kName),
          .StatusWord = std::string(kUninstallRemoved),
          .Path = paths.Socket};
}

// "uninstall_claude_plugins": "skipped" "claude not found on PATH", or one
// action per plugin command; a failing command does not stop the others.
void runPluginCommandsForUninstall(const uninstallHost& host, const Context& ctx,
                                   uninstallResult& result) {
  constexpr std::string_view kName = "uninstall_claude_plugins";
  // The lookup runs once, and every plugin command uses the path it returns.
  Result<std::string> claude = host.commands.uninstallLookPath(kClaudeProgram);
  if (!claude) {
    appendUninstallAction(result, {.Name = std::string(kName),
                                   .StatusWord = std::string(kUninstallSkipped),
                                   .Message = "claude not found on PATH"});
    return;
  }
  // Each command's action is appended as soon as it finishes, and a failed one does not stop the
  // rest, so the report lists one action per command in order.
  for (const std::vector<std::string>& args : claudePluginUninstallCommands()) {
    appendUninstallAction(result, runUninstallExternalCommand(host, ctx, kName, *claude, args));
  }
}

// "uninstall_cli": `<npm> uninstall -g @vantle/cli` with npm resolved from
// npmValue; "error" with the value as given in args when it does not resolve.
uninstallAction uninstallCLIForUninstall(const uninstallHost& host, const Context& ctx,
                                         std::string_view npmValue) {
  constexpr std::string_view kName = "uninstall_cli";
  // On failure no command is run. Args is rebuilt from npmValue exactly as given, for example
  // "./no/such/npm uninstall -g @vantle/cli".
  Result<std::string> npm = resolveUninstallExecutable(host.commands, npmValue);
  if (!npm) {
    std::vector<std::string> args = {std::string(npmValue)};
    for (std::string& arg : uninstallCLIArgs()) args.push_back(std::move(arg));
    return {.Name = std::string(kName),
            .StatusWord = std::string(kUninstallError),
            .Args = std::move(args),
            .Error = npm.error().message()};
  }
  return runUninstallExternalCommand(host, ctx, kName, *npm, uninstallCLIArgs());
}

}  // namespace

uninstallAction stopManagedSessionsForUninstall(const uninstallHost& host, const Context& ctx,
                                                const bus::Paths& paths) {
  constexpr std::string_view kName = "stop_managed_sessions";
  // Records of dead sessions are listed too. A record that cannot be read fails the whole listing,
  // and nothing is stopped.
  Result<std::vector<bus::SessionRecord>> records = bus::ListSessionRecords(paths);
  if (!records) return errorAction(kName, "", records.error());
  if (records->empty()) {
    return {.Name = std::string(kName),
            .StatusWord = std::string(kUninstallSkipped),
            .Message = "no managed sessions recorded"};
  }

  // No owner identity (inside a managed session, or no readable owner.cap)
  // sends every session the tmux way.
  std::optional<bus::SocketAuth> auth;
  // An unset ownerAuth, or one that fails, leaves auth empty, so every record goes straight to the
  // tmux path.
  if (host.ownerAuth) {
    if (Result<bus::SocketAuth> owner = host.ownerAuth(paths)) auth = *owner;
  }
  // Made once per call, before the loop, even when the daemon ends up stopping every session. A
  // null factory falls back to the default controller.
  std::unique_ptr<bus::TmuxController> tmux = host.newUninstallTmuxController
                                                  ? host.newUninstallTmuxController()
                                                  : defaultUninstallTmuxController();

  int64_t stoppedViaDaemon = 0, killedTmux = 0, alreadyMissing = 0;
  std::vector<std::string> failures;
  for (const bus::SessionRecord& record : *records) {
    if (auth) {
      // The reason "uninstall" reaches the daemon, which records it with the session's end.
      SortedJSON params = {
          {"profile", record.Profile}, {"session_id", record.SessionID}, {"reason", "uninstall"}};
      // Each call has its own short limit, and ctx still bounds the whole run.
      Result<bus::SocketResponse> reply =
          bus::callSocket(ctx, "sessions.stop", auth, params, kUninstallSessionStopLimit, paths);
      // A transport error and a reply with OK false are treated alike: the record falls through to
      // tmux.
      if (reply && reply->OK) {
        ++stoppedViaDaemon;
        continue;
      }
    }
    // Without a tmux name the record cannot be killed, so it is reported by its session id.
    if (record.SessionName.empty()) {
      failures.push_back(record.SessionID + ": missing tmux session name");
      continue;
    }
    Status killed = tmux->KillSession(ctx, record.SessionName);
    if (killed) {
      ++killedTmux;
    } else if (killed.error().Is(bus::errTmuxSessionNotRunning())) {
      ++alreadyMissing;
    } else {
      failures.push_back(record.SessionName + ": " + killed.error().message());
    }
  }

  uninstallAction action{.Name = std::string(kName), .StatusWord = std::string(kUninstallRemoved)};
  // Keys are inserted in alphabetical order, and this order is kept when the detail is encoded.
  OrderedJSON detail = OrderedJSON::object();
  detail["already_missing"] = alreadyMissing;
  detail["killed_tmux"] = killedTmux;
  detail["records"] = static_cast<int64_t>(records->size());
  detail["stopped_via_daemon"] = stoppedViaDaemon;
  action.Detail = std::move(detail);
  // The counts are reported even on failure. Failures are joined with "; " in record order, and
  // the "error" status ends the run.
  if (!failures.empty()) {
    action.StatusWord = kUninstallError;
    for (size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) action.Error += "; ";
      action.Error += failures[i];
    }
  }
  return action;
}

uninstallAction purgeSyncRootForUninstall(const uninstallHost& host, const Context& ctx,
                                          const bus::Paths& paths) {
  constexpr std::string_view kName = "purge_sync_root";
  sync::SyncOptions options;
  // Only Home is set for the status read. The purge and HTTP client options are added after the
  // sync is known to be configured.
  options.Home = paths.Home;
  Result<sync::SyncStatus> status = sync::ReadStatus(options);
  if (!status) return errorAction(kName, "", status.error());
  if (!status->Configured) {
    return {.Name = std::string(kName),
            .StatusWord = std::string(kUninstallSkipped),
            .Message = "library sync is not configured"};
  }
  options.PurgeLocal = true;
  // Per the host's field comment, a null client leaves the logout to make its own.
  options.HTTPClient = host.syncHTTPClient;
  sync::LogoutResult logout;
  if (Status done = sync::Logout(ctx, options, logout); !done) {
    // The error carries the configured root, so the report says which tree was not purged.
    return errorAction(kName, status->Root, done.error());
  }
  return {.Name = std::string(kName),
          .StatusWord = std::string(kUninstallRemoved),
          .Path = status->Root,
          .Detail = sync::logoutResultJSON(logout)};
}

void performUninstall(const uninstallHost& host, const Context& ctx, uninstallResult& result,
                      const uninstallOptions& options) {
  // No step can run without the paths, so this failure is recorded and the run ends with nothing
  // touched.
  Result<bus::Paths> paths = bus::ResolvePaths(result.Home);
  if (!paths) {
    appendUninstallAction(result, errorAction("resolve_paths", "", paths.error()));
    return;
  }
  uninstallAction stopped = stopManagedSessionsForUninstall(host, ctx, *paths);
  // The decision is read before the action is moved into the result.
  const bool stopFailed = endsRun(stopped);
  appendUninstallAction(result, std::move(stopped));
  if (stopFailed) return;

  if (options.KeepSyncRoot) {
    // The skip keeps result.SyncRoot as its path, so the report shows which root was kept.
    appendUninstallAction(result, {.Name = "purge_sync_root",
                                   .StatusWord = std::string(kUninstallSkipped),
                                   .Path = result.SyncRoot,
                                   .Message = "--keep-sync-root set"});
  } else {
    uninstallAction purged = purgeSyncRootForUninstall(host, ctx, *paths);
    const bool purgeFailed = endsRun(purged);
    appendUninstallAction(result, std::move(purged));
    if (purgeFailed) return;
  }

  // The service is removed only after sessions are stopped and sync is handled. If the removal
  // fails, the run ends before any file is deleted.
  uninstallAction service = uninstallDaemonForUninstall(host, *paths);
  const bool serviceFailed = endsRun(service);
  appendUninstallAction(result, std::move(service));
  if (serviceFailed) return;

  // Always followed by the home removals, since a reclaim failure only warns.
  appendUninstallAction(result, reclaimSocketForUninstall(host, *paths));

  // One set shared by both home removals and the plugin file removal.
  uninstallRemovedSet removed;
  appendUninstallAction(result, removeTreeForUninstall("remove_vantle_home", result.Home, removed,
                                                       uninstallTree::kVantleHome));
  appendUninstallAction(result, removeTreeForUninstall("remove_kestrune_home", result.KestruneHome,
                                                       removed, uninstallTree::kKestruneHome));
  if (options.SkipPlugins) {
    // A single "remove_plugins" action stands for both the plugin files and the plugin commands.
    appendUninstallAction(result, {.Name = "remove_plugins",
                                   .StatusWord = std::string(kUninstallSkipped),
                                   .Message = "--skip-plugins set"});
  } else {
    // Files are removed first, then the commands run; the commands are run even when file removal
    // reported problems.
    removePluginFilesForUninstall(result, removed, host.claudeConfigDir);
    runPluginCommandsForUninstall(host, ctx, result);
  }
  if (options.SkipCLI) {
    appendUninstallAction(result, {.Name = "uninstall_cli",
                                   .StatusWord = std::string(kUninstallSkipped),
                                   .Message = "--skip-cli set"});
  } else {
    appendUninstallAction(result, uninstallCLIForUninstall(host, ctx, options.NPM));
  }
}

}  // namespace vantle::service
