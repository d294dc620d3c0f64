/*
 * Wires the flag set, the optional note and one injected scan together: parsing and positional
 * errors return before any output, and a scan error returns before anything is printed to standard
 * output.
 */
#include "cmd/sync_watch_command.h"

#include "base/flags.h"
#include "base/json.h"
#include "cmd/identity.h"
#include "cmd/output.h"

namespace vantle::cmd {

Status runSyncWatch(CommandEnv& cli, const std::vector<std::string>& args,
                    const SyncWatchScan& scan) {
  FlagSet fs("vantle sync watch", cli.err);
  std::string home;
  bool once = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&once, "once", false, "run one foreground iteration");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("sync watch does not accept positional arguments");
  // Only the note depends on --once; exactly one scan runs either way.
  if (!once) cli.err << kSyncWatchForegroundNote << "\n";
  sync::SyncOptions options;
  options.Home = home;
  Result<sync::RecoveryScanResult> result = scan(Context::Background(), options);
  if (!result) return Fail(result.error());
  return printJSON(cli.out, sync::recoveryScanResultJSON(*result));
}

}  // namespace vantle::cmd
