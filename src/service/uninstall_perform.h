// A confirmed `vantle uninstall`: the steps run in a fixed order, each adding
// its action to the result. The session stop, the sync purge and the service
// removal end the run when they fail; the other steps let it go on.
#ifndef VANTLE_SERVICE_UNINSTALL_PERFORM_H_
#define VANTLE_SERVICE_UNINSTALL_PERFORM_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "home/paths.h"
#include "service/uninstall_host.h"
#include "service/uninstall_result.h"

namespace vantle::service {

// The bound of a whole run, and of one child command in it.
inline constexpr Duration kUninstallRunLimit = std::chrono::minutes(5);
inline constexpr Duration kUninstallCommandLimit = std::chrono::minutes(2);
// The limit handed to each sessions.stop call; the run's deadline bounds it.
inline constexpr Duration kUninstallSessionStopLimit = std::chrono::seconds(5);

// The run, in order: the home's paths ("resolve_paths" "error" ends it), the
// session stop, the sync purge (skipped with --keep-sync-root), the service
// removal, the socket reclaim, the Vantle home, the Kestrune home (one set of
// removed paths shared with the plugin folders), the plugin folders and
// commands (unless --skip-plugins) and the npm uninstall (unless --skip-cli).
void performUninstall(const uninstallHost& host, const Context& ctx, uninstallResult& result,
                      const uninstallOptions& options);

// "stop_managed_sessions": every session record (dead ones too) stopped
// through the daemon (sessions.stop with reason "uninstall", as the owner)
// or, when that is not possible, by killing its tmux session. "skipped"
// without records, "error" when they cannot be listed or a session could be
// neither stopped nor killed; else "removed". detail counts records,
// stopped_via_daemon, killed_tmux and already_missing.
uninstallAction stopManagedSessionsForUninstall(const uninstallHost& host, const Context& ctx,
                                                const bus::Paths& paths);
// "purge_sync_root": "skipped" when library sync is not configured, else a
// logout that purges the local projections ("removed" with the logout's
// result as detail, or "error").
uninstallAction purgeSyncRootForUninstall(const uninstallHost& host, const Context& ctx,
                                          const bus::Paths& paths);
// "uninstall_daemon": busUninstall of the home; "removed" with its map as
// detail, or "error".
uninstallAction uninstallDaemonForUninstall(const uninstallHost& host, const bus::Paths& paths);
// "reclaim_daemon_socket": "removed", or "warning" with the failure (which
// leaves ok alone).
uninstallAction reclaimSocketForUninstall(const uninstallHost& host, const bus::Paths& paths);
// "uninstall_claude_plugins": "skipped" "claude not found on PATH", or one
// action per plugin command; a failing command does not stop the others.
void runPluginCommandsForUninstall(const uninstallHost& host, const Context& ctx,
                                   uninstallResult& result);
// "uninstall_cli": `<npm> uninstall -g @vantle/cli` with npm resolved from
// npmValue; "error" with the value as given in args when it does not resolve.
uninstallAction uninstallCLIForUninstall(const uninstallHost& host, const Context& ctx,
                                         std::string_view npmValue);
// One child command as action name, bounded by kUninstallCommandLimit: args
// the program and its arguments, detail {"output": trimmed output} when the
// output is not empty, "removed" or "error" with the failure.
uninstallAction runUninstallExternalCommand(const uninstallHost& host, const Context& ctx,
                                            std::string_view name, const std::string& program,
                                            const std::vector<std::string>& args);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_UNINSTALL_PERFORM_H_
