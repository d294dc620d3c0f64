/*
 * Collects the steps a confirmed uninstall would take as actions appended to the shared
 * uninstallResult, each marked planned or skipped, or a single error when paths cannot be
 * resolved. addUninstallPlanActions is the entry point: it resolves the home's paths, counts
 * session records and adds the sync root, daemon, socket and home steps. It then hands off to the
 * plugin and CLI helpers, which append their own actions last. The plugin command table and the
 * npm arguments are public functions, so both lists are defined only here.
 */
#include "service/uninstall_plan.h"

#include "home/paths.h"
#include "service/uninstall_removal.h"
#include "session/session_records.h"

namespace vantle::service {
namespace {

// The npm package of the command-line program.
constexpr std::string_view kUninstallCLIPackage = "@vantle/cli";

// The plugin commands as display lines: "claude " and each command's
// arguments joined by single blanks.
std::vector<std::string> claudePluginUninstallCommandsForPlan() {
  // Builds one display line per table entry, in table order. For example, the first entry gives
  // "claude plugin uninstall vantle@vantle-plugins".
  std::vector<std::string> lines;
  for (const std::vector<std::string>& args : claudePluginUninstallCommands()) {
    std::string line(kClaudeProgram);
    for (const std::string& arg : args) line += " " + arg;
    lines.push_back(std::move(line));
  }
  return lines;
}

// "remove_plugins" skipped with --skip-plugins; else "remove_plugin_files"
// with the folders as paths and "uninstall_claude_plugins" with the four
// command lines as args.
void addPluginPlanActions(uninstallResult& result, const uninstallOptions& options,
                          std::string_view claudeConfigDir) {
  // With --skip-plugins, one skipped action stands in for both plugin actions, so no folder paths
  // or command lines are listed.
  if (options.SkipPlugins) {
    appendUninstallAction(result, {.Name = "remove_plugins",
                                   .StatusWord = std::string(kUninstallSkipped),
                                   .Message = "--skip-plugins set"});
    return;
  }
  // The paths come from pluginRemovalPathsForUninstall, the same list the removal walks. An
  // unresolvable configuration directory drops the four plugin folders, and an unset HOME drops
  // the skill folder.
  appendUninstallAction(result, {.Name = "remove_plugin_files",
                                 .StatusWord = std::string(kUninstallPlanned),
                                 .Paths = pluginRemovalPathsForUninstall(claudeConfigDir)});
  appendUninstallAction(result, {.Name = "uninstall_claude_plugins",
                                 .StatusWord = std::string(kUninstallPlanned),
                                 .Args = claudePluginUninstallCommandsForPlan()});
}

// "uninstall_cli": skipped with --skip-cli, else planned with the --npm value
// as given and npm's arguments.
void addCLIPlanAction(uninstallResult& result, const uninstallOptions& options) {
  if (options.SkipCLI) {
    appendUninstallAction(result, {.Name = "uninstall_cli",
                                   .StatusWord = std::string(kUninstallSkipped),
                                   .Message = "--skip-cli set"});
    return;
  }
  // The npm program comes first in args. For example, --npm npm gives ["npm", "uninstall", "-g",
  // "@vantle/cli"].
  std::vector<std::string> args = {options.NPM};
  // The returned vector is a temporary that the loop keeps alive, so its strings can be moved out.
  for (std::string& arg : uninstallCLIArgs()) args.push_back(std::move(arg));
  appendUninstallAction(result, {.Name = "uninstall_cli",
                                 .StatusWord = std::string(kUninstallPlanned),
                                 .Args = std::move(args)});
}

}  // namespace

const std::array<std::vector<std::string>, 4>& claudePluginUninstallCommands() {
  // A function-local static is built once, on the first call, and returned by reference, so every
  // caller shares one table.
  static const std::array<std::vector<std::string>, 4> commands = {{
      {"plugin", "uninstall", "vantle@vantle-plugins"},
      {"plugin", "uninstall", "kestrune@kestrune-plugins"},
      {"plugin", "marketplace", "remove", "vantle-plugins"},
      {"plugin", "marketplace", "remove", "kestrune-plugins"},
  }};
  return commands;
}

std::vector<std::string> uninstallCLIArgs() {
  return {"uninstall", "-g", std::string(kUninstallCLIPackage)};
}

void addUninstallPlanActions(uninstallResult& result, const uninstallOptions& options,
                             std::string_view claudeConfigDir) {
  Result<bus::Paths> paths = bus::ResolvePaths(result.Home);
  // Later steps need the resolved paths (the socket path among them), so the plan stops at this
  // one error action.
  if (!paths) {
    appendUninstallAction(result, {.Name = "resolve_paths",
                                   .StatusWord = std::string(kUninstallError),
                                   .Error = paths.error().message()});
    return;
  }
  Result<std::vector<bus::SessionRecord>> records = bus::ListSessionRecords(*paths);
  // A failed listing is not reported: the step still appears, with a count of 0.
  const size_t count = records ? records->size() : 0;
  appendUninstallAction(result,
                        {.Name = "stop_managed_sessions",
                         .StatusWord = std::string(kUninstallPlanned),
                         .Message = "would stop " + std::to_string(count) + " managed session(s)"});
  // --keep-sync-root is checked first, so it yields a skipped action even when SyncRoot is empty.
  // With neither, no purge_sync_root action is added.
  if (options.KeepSyncRoot) {
    appendUninstallAction(result, {.Name = "purge_sync_root",
                                   .StatusWord = std::string(kUninstallSkipped),
                                   .Path = result.SyncRoot,
                                   .Message = "--keep-sync-root set"});
  } else if (!result.SyncRoot.empty()) {
    appendUninstallAction(result, {.Name = "purge_sync_root",
                                   .StatusWord = std::string(kUninstallPlanned),
                                   .Path = result.SyncRoot});
  }
  // One status word is reused for the four fixed actions below.
  const std::string planned(kUninstallPlanned);
  appendUninstallAction(result,
                        {.Name = "uninstall_daemon", .StatusWord = planned, .Path = result.Home});
  appendUninstallAction(
      result, {.Name = "reclaim_daemon_socket", .StatusWord = planned, .Path = paths->Socket});
  appendUninstallAction(result,
                        {.Name = "remove_vantle_home", .StatusWord = planned, .Path = result.Home});
  appendUninstallAction(
      result, {.Name = "remove_kestrune_home", .StatusWord = planned, .Path = result.KestruneHome});
  // The plugin and CLI steps always come after the home removals.
  addPluginPlanActions(result, options, claudeConfigDir);
  addCLIPlanAction(result, options);
}

}  // namespace vantle::service
