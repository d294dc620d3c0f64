#include "cmd/upgrade_command.h"

#include "base/flags.h"
#include "base/json.h"
#include "base/process.h"
#include "base/unicode_space.h"
#include "cmd/identity.h"
#include "cmd/output.h"
#include "cmd/signal_context.h"

namespace vantle::cmd {
namespace {

// The running system as the command's environment shows it: children that
// inherit env's entries, PATH lookups on env's PATH, TMPDIR (else /tmp) as
// the temporary directory.
service::upgradeHost upgradeHostFor(const Environment& env) {
  service::upgradeHost host;
  host.environ = env.Entries();
  host.commands.upgradeCommandRunner =
      [inherited = host.environ](const Context& ctx,
                                 const std::optional<std::vector<std::string>>& given,
                                 const std::string& program, const std::vector<std::string>& args) {
        return service::defaultUpgradeCommandRunner(ctx, given ? *given : inherited, program, args);
      };
  host.commands.upgradeLookPath = [path = env.Get("PATH")](std::string_view name) {
    return LookPath(name, path);
  };
  host.tempDir = env.Get("TMPDIR");
  if (host.tempDir.empty()) host.tempDir = "/tmp";
  return host;
}

// Parses the flags ("upgrade does not accept positional arguments", "upgrade
// package cannot be empty", "npm binary cannot be empty"); the package spec
// comes back trimmed.
Result<service::upgradeOptions> parseUpgradeArgs(CommandEnv& cli,
                                                 const std::vector<std::string>& args) {
  service::upgradeOptions options;
  FlagSet fs("vantle upgrade", cli.err);
  fs.StringVar(&options.Home, "home", "", kHomeUsage);
  fs.StringVar(&options.KestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.StringVar(&options.PackageSpec, "package",
               service::defaultUpgradePackage(cli.env.Get("VANTLE_CLI_PACKAGE")),
               "npm package spec to install");
  fs.StringVar(&options.NPM, "npm", "npm", "npm binary path");
  fs.BoolVar(&options.SkipDaemon, "skip-daemon", false,
             "upgrade the CLI without reinstalling the persistent daemon");
  fs.BoolVar(&options.DryRun, "dry-run", false, "print the upgrade plan without making changes");
  if (Status parsed = fs.Parse(args); !parsed) return Fail(parsed.error());
  if (!fs.Args().empty()) return Fail("upgrade does not accept positional arguments");
  options.PackageSpec = std::string(TrimUnicodeSpace(options.PackageSpec));
  if (options.PackageSpec.empty()) return Fail("upgrade package cannot be empty");
  if (TrimUnicodeSpace(options.NPM).empty()) return Fail("npm binary cannot be empty");
  return options;
}

// The same with the children and surroundings of host.
Status runUpgradeWith(CommandEnv& cli, const std::vector<std::string>& args,
                      const service::upgradeHost& host) {
  Result<service::upgradeOptions> options = parseUpgradeArgs(cli, args);
  if (!options) return Fail(options.error());
  if (Status supported = service::validateUpgradeSupportedPlatform(); !supported) {
    return supported;
  }
  if (options->DryRun)
    return printJSON(cli.out, service::upgradeDryRunResult(host.commands, *options));

  Result<OrderedJSON> result = [&] {
    SignalContext signals(Context::Background());
    return service::performUpgrade(host, signals.context(), *options);
  }();
  if (!result) return Fail(result.error());
  return printJSON(cli.out, *result);
}

}  // namespace

Status runUpgrade(CommandEnv& cli, const std::vector<std::string>& args) {
  return runUpgradeWith(cli, args, upgradeHostFor(cli.env));
}

}  // namespace vantle::cmd
