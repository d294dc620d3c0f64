/*
 * Implements the uninstall command: it parses flags, resolves paths, builds a result, then plans,
 * asks or removes. A dry run, or a missing confirmation without a terminal, only plans. Otherwise
 * the user may be asked on the terminal before the removal runs under a time limit. Once a result
 * exists, each branch prints it as JSON before returning; exit status 2 marks a refusal or
 * cancellation, and 1 a result that ended not OK. runUninstall supplies the host for the real
 * environment, while runUninstallWith accepts any host, so the terminal check, lookups and child
 * runner can be replaced.
 */
#include "cmd/uninstall_command.h"

#include "base/flags.h"
#include "base/json.h"
#include "base/process.h"
#include "cmd/identity.h"
#include "cmd/output.h"
#include "cmd/service_commands.h"
#include "service/claude_home.h"
#include "service/uninstall_perform.h"
#include "service/uninstall_plan.h"
#include "service/uninstall_prompt.h"

namespace vantle::cmd {
namespace {

// The running system as env shows it: children that inherit the process
// environment, PATH lookups on env's PATH, the owner identity of
// ownerOnlyAuth and CLAUDE_CONFIG_DIR from env. host.service is left unset.
service::uninstallHost uninstallHostFor(const Environment& env) {
  service::uninstallHost host;
  // PATH is read once and copied into the lambda, so every lookup uses the value seen when the
  // host was built.
  host.commands.uninstallLookPath = [path = env.Get("PATH")](std::string_view name) {
    return LookPath(name, path);
  };
  // Holds env by reference, so env must outlive every call of ownerAuth. runUninstall uses the
  // host only within its own call.
  host.ownerAuth = [&env](const bus::Paths& paths) { return ownerOnlyAuth(env, "", paths); };
  host.claudeConfigDir = env.Get(service::kClaudeConfigDirEnv);
  return host;
}

// Parses the flags ("uninstall does not accept positional arguments").
Result<service::uninstallOptions> parseUninstallArgs(CommandEnv& cli,
                                                     const std::vector<std::string>& args) {
  service::uninstallOptions options;
  FlagSet fs("vantle uninstall", cli.err);
  fs.StringVar(&options.Home, "home", "", kHomeUsage);
  fs.StringVar(&options.KestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.StringVar(&options.NPM, "npm", "npm", "npm binary path");
  fs.BoolVar(&options.Yes, "yes", false, "confirm destructive uninstall without prompting");
  fs.BoolVar(&options.DryRun, "dry-run", false,
             "print the uninstall plan without removing anything");
  fs.BoolVar(&options.SkipCLI, "skip-cli", false,
             "leave the global @vantle/cli npm package installed");
  fs.BoolVar(&options.SkipPlugins, "skip-plugins", false,
             "leave Claude/OpenClaw plugin caches and skills alone");
  fs.BoolVar(&options.KeepSyncRoot, "keep-sync-root", false,
             "do not purge generated files from the local Vantle Docs sync root");
  if (Status parsed = fs.Parse(args); !parsed) return Fail(parsed.error());
  if (!fs.Args().empty()) return Fail("uninstall does not accept positional arguments");
  return options;
}

}  // namespace

Status runUninstall(CommandEnv& cli, const std::vector<std::string>& args) {
  CommandServiceHost serviceHost(cli.env);
  service::uninstallHost host = uninstallHostFor(cli.env);
  // serviceHost lives on this frame, so the host's pointer to it is valid only until
  // runUninstallWith returns.
  host.service = &serviceHost;
  return runUninstallWith(cli, args, host);
}

Status runUninstallWith(CommandEnv& cli, const std::vector<std::string>& args,
                        const service::uninstallHost& host) {
  Result<service::uninstallOptions> options = parseUninstallArgs(cli, args);
  if (!options) return Fail(options.error());
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, options->Home);
  if (!paths) return Fail(paths.error());
  Result<service::uninstallResult> result = service::newUninstallResult(*paths, *options);
  if (!result) return Fail(result.error());

  // Checked before --yes, so --dry-run combined with --yes still only prints the plan.
  if (options->DryRun) {
    result->DryRun = true;
    result->Message = "Dry run only. Re-run with --yes to remove Vantle and Kestrune local state.";
    service::addUninstallPlanActions(*result, *options, host.claudeConfigDir);
    return printJSON(cli.out, service::uninstallResultJSON(*result));
  }
  if (!options->Yes) {
    // Without --yes and without a terminal nobody can be asked. The plan is printed as a refused
    // dry run with confirmation_required set, and the exit status is 2.
    if (!host.stdinIsInteractive()) {
      result->OK = false;
      result->DryRun = true;
      result->ConfirmationRequired = true;
      result->Message =
          "Refusing to uninstall without confirmation. Re-run with --yes, or use --dry-run to "
          "inspect the plan.";
      service::addUninstallPlanActions(*result, *options, host.claudeConfigDir);
      if (Status printed = printJSON(cli.out, service::uninstallResultJSON(*result)); !printed) {
        return printed;
      }
      return Fail(exitStatusError(2));
    }
    // The prompt is written to cli.err and the answer read from cli.in. A refusal prints the
    // result with no actions planned and also exits 2.
    if (!service::confirmUninstall(*cli.in, cli.err, result->Home, result->KestruneHome)) {
      result->OK = false;
      result->Message = "Uninstall canceled.";
      if (Status printed = printJSON(cli.out, service::uninstallResultJSON(*result)); !printed) {
        return printed;
      }
      return Fail(exitStatusError(2));
    }
  }

  result->Confirmed = true;
  // One deadline covers the whole removal. cancel ends the context as soon as performUninstall
  // returns, before printing.
  auto [ctx, cancel] = WithTimeout(Context::Background(), service::kUninstallRunLimit);
  service::performUninstall(host, ctx, *result, *options);
  cancel();
  if (Status printed = printJSON(cli.out, service::uninstallResultJSON(*result)); !printed) {
    return printed;
  }
  // A failed action shows up as OK false. The document has already been printed, so a failed run
  // still reports every action and then exits 1.
  if (!result->OK) return Fail(exitStatusError(1));
  return Ok();
}

}  // namespace vantle::cmd
