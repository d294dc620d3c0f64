// `vantle __runtime-tail`: the hidden command tmux feeds a transient
// runtime's pane output to. It keeps the newest bytes of its standard input
// in the runtime's output log until the input ends.
#ifndef VANTLE_CMD_RUNTIME_TAIL_COMMAND_H_
#define VANTLE_CMD_RUNTIME_TAIL_COMMAND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"
#include "runtime/runtime_output_tail.h"

namespace vantle::cmd {

// The command, given the arguments after `__runtime-tail`, reading standard
// input: --check succeeds at once; otherwise --log is required and --bytes
// (default 65536) must be at least 1024. A flag error is returned (after the
// flag set's report on err), never an exit.
Status runRuntimeTail(CommandEnv& cli, const std::vector<std::string>& args);
// As runRuntimeTail, reading input instead of standard input.
Status runRuntimeTailFrom(CommandEnv& cli, const std::vector<std::string>& args,
                          bus::RuntimeOutputSource& input);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUNTIME_TAIL_COMMAND_H_
