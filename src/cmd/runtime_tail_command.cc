/*
 * Parses the hidden runtime-tail command's flags and, only when every check passes, copies the
 * tail of the input source into the --log file through bus::copyRuntimeOutputTail with a sink that
 * discards everything. runRuntimeTail wraps standard input in a source and hands off to
 * runRuntimeTailFrom, which tests call with their own source.
 */
#include "cmd/runtime_tail_command.h"

#include <unistd.h>

#include "base/flags.h"

namespace vantle::cmd {
namespace {

// The fewest bytes --bytes may keep.
constexpr int64_t kRuntimeTailMinBytes = 1024;

}  // namespace

Status runRuntimeTail(CommandEnv& cli, const std::vector<std::string>& args) {
  bus::FdRuntimeOutputSource input(STDIN_FILENO);
  return runRuntimeTailFrom(cli, args, input);
}

Status runRuntimeTailFrom(CommandEnv& cli, const std::vector<std::string>& args,
                          bus::RuntimeOutputSource& input) {
  FlagSet fs("vantle __runtime-tail", cli.err);
  bool* check = fs.Bool("check", false, "check runtime tail helper support");
  std::string* log = fs.String("log", "", "runtime output log path");
  int64_t* bytes = fs.Int("bytes", 65536, "maximum bytes to keep");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("__runtime-tail does not accept positional arguments");
  // --check returns before the --log and --bytes checks, so "--check --bytes 1" succeeds and the
  // input is never read.
  if (*check) return Ok();
  if (log->empty()) return Fail("__runtime-tail requires --log");
  if (*bytes < kRuntimeTailMinBytes) return Fail("__runtime-tail --bytes must be at least 1024");
  bus::DiscardRuntimeOutputSink sink;
  // By this point bytes is at least 1024, so the cast to size_t cannot wrap a negative value.
  return bus::copyRuntimeOutputTail(input, sink, *log, static_cast<size_t>(*bytes));
}

}  // namespace vantle::cmd
