/*
 * Implements vantle kestrune status: it parses flags, resolves the Vantle and Kestrune homes, then
 * gathers sync status, loaded profiles and daemon health. Sync, profile and daemon problems are
 * reported rather than failing the command. With --bot it looks up the bot and, when it has a
 * brain reference and sync names a root, checks its brain folder through kestruneStatusBrainOf.
 * The facts are printed as one JSON object or as text lines, and the text form shows fewer of
 * them.
 */
#include "cmd/kestrune/kestrune_status_command.h"

#include <optional>
#include <sstream>
#include <utility>

#include "base/context.h"
#include "base/filepath.h"
#include "base/flags.h"
#include "base/json.h"
#include "cmd/identity.h"
#include "cmd/kestrune/kestrune_installed_bot.h"
#include "cmd/output.h"
#include "home/paths.h"
#include "home/profile_state.h"
#include "kestrune/kestrune_daemon_refresh.h"
#include "sync/brain_projection.h"
#include "sync/sync_status.h"

namespace vantle::cmd {
namespace {

// Where one bot's brain folder is, as far as this machine can tell.
struct kestruneStatusBrain {
  std::string Path;  // "" without a brain reference or a sync root
  // True only when validation passed.
  bool Exists = false;
  std::string Error;  // why the folder did not pass its checks
};

// The brain folder of bot: examined only when it has a brain reference and
// library sync names a root.
kestruneStatusBrain kestruneStatusBrainOf(const bus::Paths& paths, const bus::BotRegistryEntry& bot,
                                          std::string_view syncRoot) {
  kestruneStatusBrain brain;
  // Without a reference or a root the struct stays default: path "", not existing, no error.
  if (!bot.BrainRef || syncRoot.empty()) return brain;
  // Validation needs only paths and the entry; syncRoot is used just to show the expected path on
  // failure.
  Result<std::string> validated = bus::ValidateKestruneBrainProjection(paths, bot);
  if (validated) {
    brain.Path = *validated;
    brain.Exists = true;
    return brain;
  }
  // For example, root /r and Kestrune/acme/worker/brain give /r/Kestrune/acme/worker/brain, the
  // place the folder is expected.
  brain.Path = JoinPath(syncRoot, bot.BrainRef->RelativePath);
  brain.Error = validated.error().message();
  return brain;
}

// Keys come out in this insertion order; brain_ref is null for a bot without one.
OrderedJSON kestruneStatusBotJSON(const kestruneInstalledBot& selected,
                                  const kestruneStatusBrain& brain) {
  const bus::BotRegistryEntry& bot = selected.Bot;
  OrderedJSON out = OrderedJSON::object();
  out["name"] = bot.Name;
  out["handle"] = bot.Handle;
  out["profile_loaded"] = selected.Profile.has_value();
  out["credential_profile"] = bot.CredentialProfile;
  out["brain_ref"] = bot.BrainRef ? bus::ToJSON(*bot.BrainRef) : OrderedJSON(nullptr);
  out["brain_path"] = brain.Path;
  out["brain_exists"] = brain.Exists;
  out["brain_error"] = brain.Error;
  return out;
}

}  // namespace

Status runKestruneStatus(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle kestrune status", cli.err);
  std::string home, kestruneHome, botFlag;
  bool asJSON = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&kestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.StringVar(&botFlag, "bot", "", "bot name or handle");
  fs.BoolVar(&asJSON, "json", false, "print JSON");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("kestrune status does not accept positional arguments");
  // A --bot value adds the bot lines, also when nothing matches it.
  const bool botAsked = !botFlag.empty();

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  Result<std::string> resolvedKestruneHome =
      bus::ResolveKestruneHome(persistedCLIKestruneHome(kestruneHome, *paths));
  if (!resolvedKestruneHome) return Fail(resolvedKestruneHome.error());

  // A failed read is kept, not returned: a default SyncStatus stands in and its message goes to
  // sync_error below.
  Result<sync::SyncStatus> syncStatus = sync::ReadStatus({.Home = paths->Home});
  const sync::SyncStatus syncRecord = syncStatus ? *syncStatus : sync::SyncStatus{};
  const std::string syncError = syncStatus ? "" : syncStatus.error().message();

  // Problem profiles land in loaded.Errors; whatever did load is still counted.
  bus::ProfileLoadResult loaded = bus::LoadProfileState(
      {.Paths = *paths, .KestruneHome = *resolvedKestruneHome, .DefaultBaseURL = ""});
  // The probe reports connected, health and an error string instead of failing.
  bus::kestruneDaemonHealthResult health = bus::kestruneDaemonHealth(Context::Background(), *paths);

  std::optional<kestruneInstalledBot> selected;
  kestruneStatusBrain brain;
  if (botAsked) {
    // An unmatched name leaves selected empty, so no brain lookup and no bot object, only
    // bot_found false.
    selected = findKestruneInstalledBot(loaded.State, botFlag);
    if (selected) brain = kestruneStatusBrainOf(*paths, selected->Bot, syncRecord.Root);
  }

  if (asJSON) {
    OrderedJSON out = OrderedJSON::object();
    // Only sync reading and profile loading decide ok; daemon state and an unfound bot do not.
    out["ok"] = syncStatus.has_value() && loaded.Errors.empty();
    out["home"] = paths->Home;
    out["kestrune_home"] = *resolvedKestruneHome;
    out["sync"] = sync::syncStatusJSON(syncRecord);
    out["sync_error"] = syncError;
    out["daemon_connected"] = health.connected;
    out["daemon_health"] = health.health ? *health.health : OrderedJSON(nullptr);
    out["daemon_error"] = health.error;
    if (loaded.Errors.empty()) {
      // null, not an empty array, when there are no errors.
      out["profile_errors"] = nullptr;
    } else {
      OrderedJSON errors = OrderedJSON::array();
      for (const bus::ProfileReloadError& e : loaded.Errors) errors.push_back(bus::ToJSON(e));
      out["profile_errors"] = std::move(errors);
    }
    out["bots_loaded"] = loaded.State.BotRegistry.size();
    out["profiles_loaded"] = loaded.State.AgentProfiles.size();
    // bot_found appears only with --bot, and bot only when one was found.
    if (botAsked) out["bot_found"] = selected.has_value();
    if (selected) out["bot"] = kestruneStatusBotJSON(*selected, brain);
    return printJSON(cli.out, out);
  }

  // The text form omits the bot and brain details, prints error lines only when present, and puts
  // profile errors last, one per line.
  std::ostringstream text;
  text << "home: " << paths->Home << "\n";
  text << "kestrune_home: " << *resolvedKestruneHome << "\n";
  text << "sync_configured: " << (syncRecord.Configured ? "true" : "false") << "\n";
  text << "daemon_connected: " << (health.connected ? "true" : "false") << "\n";
  text << "bots_loaded: " << loaded.State.BotRegistry.size() << "\n";
  if (botAsked) text << "bot_found: " << (selected ? "true" : "false") << "\n";
  if (!syncError.empty()) text << "sync_error: " << syncError << "\n";
  if (!health.error.empty()) text << "daemon_error: " << health.error << "\n";
  for (const bus::ProfileReloadError& e : loaded.Errors) {
    text << "profile_error: " << e.Code << " " << e.Message << "\n";
  }
  cli.out << text.str();
  cli.out.flush();
  // The flush comes first, so a failed write shows in the stream state before Ok is returned.
  if (!cli.out) return Fail("write standard output: output stream failed");
  return Ok();
}

}  // namespace vantle::cmd
