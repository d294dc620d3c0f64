#include "cmd/sync_command.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/build_settings.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/quote.h"
#include "cmd/dispatch.h"
#include "cmd/identity.h"
#include "cmd/output.h"
#include "cmd/sync_watch_command.h"

namespace vantle::cmd {
namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kSyncAddDeprecated =
    "vantle sync add is deprecated for library sync; add or share the document in Vantle, then "
    "run vantle sync once";
constexpr std::string_view kSyncRepairUnavailable =
    "vantle sync repair is not available for read-only library sync; run vantle sync once to "
    "reconcile projections";

// The subcommands of the usage whose library operations this build does not
// carry yet.
constexpr std::array<std::string_view, 12> kSyncLaterCommands = {
    "login", "status",  "doctor", "conflicts", "recover", "enable",
    "start", "disable", "stop",   "live",      "watch",   "logout",
};

Status runSyncOnce(CommandEnv& cli, const Args& args, const SyncCommandOps& ops) {
  FlagSet fs("vantle sync once", cli.err);
  std::string home;
  fs.StringVar(&home, "home", "", kHomeUsage);
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("sync once does not accept positional arguments");
  if (!ops.Once) return Fail(notAvailable("sync once"));
  sync::SyncOptions options;
  options.Home = home;
  Result<sync::OnceResult> result = ops.Once(Context::Background(), options);
  if (!result) return Fail(result.error());
  return printJSON(cli.out, sync::onceResultJSON(*result));
}

}  // namespace

std::string syncUsage() {
  // The three login lines end alike: the default base URL, then the root.
  const std::string login =
      " [--base-url " + std::string(kDefaultBaseURL) + "] [--root ~/Vantle\\ Docs]\n";
  std::string usage = "Usage:\n";
  usage += "  vantle sync login" + login;
  usage += "  vantle sync login --api-key-stdin" + login;
  usage += "  VANTLE_LIBRARY_SYNC_KEY=... vantle sync login --api-key-env" + login;
  usage +=
      "  vantle sync once\n"
      "  vantle sync status [--json]\n"
      "  vantle sync doctor [--json]\n"
      "  vantle sync conflicts [--json]\n"
      "  vantle sync recover <path|recovery-id> [--diff|--copy-next-to-original|--discard]\n"
      "  vantle sync enable|start [--live]\n"
      "  vantle sync disable|stop [--live]\n"
      "  vantle sync live enable|disable|status [--json]\n"
      "  vantle sync watch [--once]\n"
      "  vantle sync logout [--purge-local]";
  return usage;
}

Status runSync(CommandEnv& cli, const std::vector<std::string>& args) {
  return runSyncWith(cli, args, SyncCommandOps{});
}

Status runSyncWith(CommandEnv& cli, const std::vector<std::string>& args,
                   const SyncCommandOps& ops) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    return printText(cli.out, syncUsage());
  }
  if (args.empty() || args[0].starts_with('-')) return runSyncOnce(cli, args, ops);
  const std::string& name = args[0];
  const Args rest = restArgs(args);
  if (name == "once") return runSyncOnce(cli, rest, ops);
  if (name == "add") return Fail(std::string(kSyncAddDeprecated));
  if (name == "repair") return Fail(std::string(kSyncRepairUnavailable));
  if (name == "watch") return runSyncWatch(cli, rest);
  if (std::find(kSyncLaterCommands.begin(), kSyncLaterCommands.end(), name) !=
      kSyncLaterCommands.end()) {
    return Fail(notAvailable("sync " + name));
  }
  return Fail("unknown sync command " + GoQuote(name) + "\n\n" + syncUsage());
}

}  // namespace vantle::cmd
