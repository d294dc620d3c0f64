// The plan `vantle uninstall` prints for a dry run and a refused run: the
// steps a confirmed run would take, in its order, without touching anything.
#ifndef VANTLE_SERVICE_UNINSTALL_PLAN_H_
#define VANTLE_SERVICE_UNINSTALL_PLAN_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "service/uninstall_result.h"

namespace vantle::service {

// The coding assistant's program and its four plugin commands, in order.
inline constexpr std::string_view kClaudeProgram = "claude";
const std::array<std::vector<std::string>, 4>& claudePluginUninstallCommands();

// npm's arguments: "uninstall", "-g" and the package.
std::vector<std::string> uninstallCLIArgs();

// Appends the plan: "resolve_paths" "error" when the home's paths do not
// resolve (and nothing more); else "stop_managed_sessions" (with the number of
// session records, 0 when they cannot be listed), "purge_sync_root" (skipped
// with --keep-sync-root, planned with a sync root, else absent),
// "uninstall_daemon", "reclaim_daemon_socket", "remove_vantle_home",
// "remove_kestrune_home", the plugin part and the CLI part. claudeConfigDir
// is the value of CLAUDE_CONFIG_DIR.
void addUninstallPlanActions(uninstallResult& result, const uninstallOptions& options,
                             std::string_view claudeConfigDir);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_UNINSTALL_PLAN_H_
