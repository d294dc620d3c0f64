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

// The bound of a whole run.
inline constexpr Duration kUninstallRunLimit = std::chrono::minutes(5);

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

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_UNINSTALL_PERFORM_H_
