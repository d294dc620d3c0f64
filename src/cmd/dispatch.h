// The process entry's work and the top-level command dispatch of vantle.
#ifndef VANTLE_CMD_DISPATCH_H_
#define VANTLE_CMD_DISPATCH_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The text of the removed `notifications` command.
inline constexpr std::string_view kNotificationsRemoved =
    "vantle notifications has been removed; use vantle run for live runtime delivery, or "
    "vantle messages wait/receive/renew/ack/release for local daemon messages";

// Runs one command line (the arguments after the program name) and returns the
// process exit status: 0 on success; the code of an exit-status error, printing
// nothing; otherwise 1 with the error's text (control characters other than
// line feeds and tabs escaped) and a line feed on err. in is the standard
// input that commands reading it use.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        Environment env = Environment::Process(), std::istream& in = std::cin);

// True when the first argument begins with "-" and an argument before any "--"
// is a flag named runtime (any number of leading dashes, name before "=").
bool hasRootRuntimeFlag(const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_DISPATCH_H_
