// What `vantle uninstall` prints: its parsed flags, the one result document
// and the actions in it, and how the result starts out (the two homes, the
// sync root, and the refusal of a --keep-sync-root that cannot keep anything).
#ifndef VANTLE_SERVICE_UNINSTALL_RESULT_H_
#define VANTLE_SERVICE_UNINSTALL_RESULT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "home/paths.h"

namespace vantle::service {

// The parsed flags of `vantle uninstall`.
struct uninstallOptions {
  std::string Home;           // --home; "" for VANTLE_HOME, else the default
  std::string KestruneHome;   // --kestrune-home; "" for the bus configuration's, else the default
  std::string NPM = "npm";    // --npm: a path or a name, as given
  bool Yes = false;           // --yes
  bool DryRun = false;        // --dry-run
  bool SkipCLI = false;       // --skip-cli
  bool SkipPlugins = false;   // --skip-plugins
  bool KeepSyncRoot = false;  // --keep-sync-root
};

// The status words of an action.
inline constexpr std::string_view kUninstallPlanned = "planned";
inline constexpr std::string_view kUninstallSkipped = "skipped";
inline constexpr std::string_view kUninstallRemoved = "removed";
inline constexpr std::string_view kUninstallWarning = "warning";
inline constexpr std::string_view kUninstallError = "error";

// One planned or performed step; JSON keys in this order.
struct uninstallAction {
  std::string Name;                   // "name"
  std::string StatusWord;             // "status"; "" becomes "ok" when appended
  std::string Path;                   // "path", left out when empty
  std::vector<std::string> Paths;     // "paths", left out when empty
  std::vector<std::string> Args;      // "args", left out when empty
  std::string Message;                // "message", left out when empty
  std::string Error;                  // "error", left out when empty
  std::optional<OrderedJSON> Detail;  // "detail", left out when unset
};

// The whole document; JSON keys in this order.
struct uninstallResult {
  bool OK = true;                     // "ok": cleared by an "error" action, a refusal or a cancel
  bool DryRun = false;                // "dry_run", always written
  bool ConfirmationRequired = false;  // "confirmation_required", left out when false
  bool Confirmed = false;             // "confirmed", left out when false
  std::string Home;                   // "home": the resolved Vantle home
  std::string KestruneHome;           // "kestrune_home": the resolved Kestrune home
  std::string SyncRoot;               // "sync_root", left out when empty
  std::vector<uninstallAction> Actions;  // "actions"; null when there are none
  std::string Message;                   // "message", left out when empty
};

OrderedJSON uninstallResultJSON(const uninstallResult& result);

// Appends action to result: an empty status becomes "ok", and "error" clears ok.
void appendUninstallAction(uninstallResult& result, uninstallAction action);

// Whether path is base or lies below it, both cleaned lexically (no link is
// looked at); false when the relation cannot be computed.
bool uninstallPathContains(std::string_view base, std::string_view path);

// The result before any step: ok, home (paths.Home), the Kestrune home of
// options.KestruneHome, and the sync root when library sync is configured for
// the home ("read library sync status: <error>" when its status cannot be
// read). With KeepSyncRoot, a sync root inside the Vantle home fails with
// "--keep-sync-root cannot preserve <root> because it is inside Vantle home
// <home>", else one inside the Kestrune home with the same words naming
// "Kestrune home". Changes nothing on disk.
Result<uninstallResult> newUninstallResult(const bus::Paths& paths,
                                           const uninstallOptions& options);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_UNINSTALL_RESULT_H_
