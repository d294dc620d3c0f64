/*
 * Builds and serializes the uninstall command's result document. newUninstallResult resolves the
 * two homes and the configured sync root before any step runs, and refuses --keep-sync-root when
 * that root lies inside either home. appendUninstallAction records each step and clears OK on an
 * error. uninstallResultJSON then writes the result and its actions in a fixed key order, leaving
 * out empty optional fields.
 */
#include "service/uninstall_result.h"

#include "base/filepath.h"
#include "base/json.h"
#include "home/bus_config.h"
#include "sync/sync_status.h"

namespace vantle::service {
namespace {

// The status word of an action appended without one.
constexpr std::string_view kUninstallOK = "ok";

// One action's document, keys in declared order.
OrderedJSON uninstallActionJSON(const uninstallAction& action) {
  OrderedJSON out = OrderedJSON::object();
  out["name"] = action.Name;
  out["status"] = action.StatusWord;
  if (!action.Path.empty()) out["path"] = action.Path;
  if (!action.Paths.empty()) out["paths"] = action.Paths;
  if (!action.Args.empty()) out["args"] = action.Args;
  if (!action.Message.empty()) out["message"] = action.Message;
  if (!action.Error.empty()) out["error"] = action.Error;
  if (action.Detail) out["detail"] = *action.Detail;
  return out;
}

// The Kestrune home: kestruneFlag resolved with ResolveKestruneHome when
// non-empty; else the bus configuration's (an unreadable one fails with "read
// kestrune home from bus config: <error>"); else the default.
Result<std::string> resolveUninstallKestruneHome(std::string_view kestruneFlag,
                                                 const bus::Paths& paths) {
  // A non-empty flag wins, and the bus configuration is then not read at all, so a broken
  // configuration cannot fail this path.
  if (!kestruneFlag.empty()) return bus::ResolveKestruneHome(kestruneFlag);
  Result<bus::BusConfigFile> config = bus::ReadBusConfig(paths);
  // A bus configuration that exists but cannot be read is fatal; it does not fall back to the
  // default.
  if (!config) return Fail(Error::Wrap("read kestrune home from bus config", config.error()));
  // A missing configuration (found false) or one naming no home falls through to the default.
  if (config->found && !config->config.kestrune_home.empty()) {
    return config->config.kestrune_home;
  }
  return bus::ResolveKestruneHome("");
}

}  // namespace

OrderedJSON uninstallResultJSON(const uninstallResult& result) {
  OrderedJSON out = OrderedJSON::object();
  out["ok"] = result.OK;
  out["dry_run"] = result.DryRun;
  if (result.ConfirmationRequired) out["confirmation_required"] = true;
  if (result.Confirmed) out["confirmed"] = true;
  out["home"] = result.Home;
  out["kestrune_home"] = result.KestruneHome;
  if (!result.SyncRoot.empty()) out["sync_root"] = result.SyncRoot;
  // An empty action list is written as null, not as an empty array.
  if (result.Actions.empty()) {
    out["actions"] = nullptr;
  } else {
    OrderedJSON actions = OrderedJSON::array();
    for (const uninstallAction& action : result.Actions) {
      actions.push_back(uninstallActionJSON(action));
    }
    out["actions"] = std::move(actions);
  }
  if (!result.Message.empty()) out["message"] = result.Message;
  return out;
}

void appendUninstallAction(uninstallResult& result, uninstallAction action) {
  // The default status is set before the error test, so an action appended without a status never
  // clears OK.
  if (action.StatusWord.empty()) action.StatusWord = kUninstallOK;
  if (action.StatusWord == kUninstallError) result.OK = false;
  result.Actions.push_back(std::move(action));
}

bool uninstallPathContains(std::string_view base, std::string_view path) {
  // Both paths are cleaned lexically first. Example: base /a/b and path /a/b/c/../d give rel "d",
  // which is contained, while /a/bc gives "../bc", which is not. A relative base against an
  // absolute path yields no rel, so the result is false.
  std::optional<std::string> rel = RelPath(CleanPath(base), CleanPath(path));
  if (!rel) return false;
  if (*rel == ".") return true;
  // Testing ".." as a whole component rather than as a text prefix keeps a child named like "..x"
  // inside.
  return *rel != ".." && !rel->starts_with("../");
}

Result<uninstallResult> newUninstallResult(const bus::Paths& paths,
                                           const uninstallOptions& options) {
  Result<std::string> kestruneHome = resolveUninstallKestruneHome(options.KestruneHome, paths);
  if (!kestruneHome) return Fail(kestruneHome.error());
  uninstallResult result;
  result.Home = paths.Home;
  result.KestruneHome = *kestruneHome;

  sync::SyncOptions syncOptions;
  syncOptions.Home = paths.Home;
  // The sync status is read for paths.Home; if it cannot be read, the whole result fails.
  Result<sync::SyncStatus> status = sync::ReadStatus(syncOptions);
  if (!status) return Fail(Error::Wrap("read library sync status", status.error()));
  if (status->Configured) result.SyncRoot = status->Root;

  // Containment is tested only when the caller asked to keep the root; without the flag, a root
  // inside a home is accepted.
  if (options.KeepSyncRoot && !result.SyncRoot.empty()) {
    if (uninstallPathContains(result.Home, result.SyncRoot)) {
      return Fail("--keep-sync-root cannot preserve " + result.SyncRoot +
                  " because it is inside Vantle home " + result.Home);
    }
    if (uninstallPathContains(result.KestruneHome, result.SyncRoot)) {
      return Fail("--keep-sync-root cannot preserve " + result.SyncRoot +
                  " because it is inside Kestrune home " + result.KestruneHome);
    }
  }
  return result;
}

}  // namespace vantle::service
