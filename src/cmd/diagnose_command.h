// `vantle diagnose`: packs the daemon's logs, a summary of the installation
// and, on request, the message store and chosen files into a diagnostics
// bundle under the Vantle home, shows what it holds and, once the user
// agrees, sends it to the service's support endpoint. Talks in plain lines,
// not JSON; needs no running daemon.
#ifndef VANTLE_CMD_DIAGNOSE_COMMAND_H_
#define VANTLE_CMD_DIAGNOSE_COMMAND_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cmd/command_env.h"
#include "net/http_client.h"
#include "service/diagnose_bundle.h"

namespace vantle::cmd {

// `vantle diagnose [--home H] [--output PATH] [--include-history]
// [--include-file F]... [--upload|--yes|--no-upload] [--base-url URL]`, flags
// anywhere among the words, on the system clock and an HTTP client with the
// default network settings.
Status runDiagnose(CommandEnv& cli, const std::vector<std::string>& args);
// The same with the given clock and client.
Status runDiagnoseWith(CommandEnv& cli, const std::vector<std::string>& args, const Clock& clock,
                       const HTTPClient& client);

// "Diagnostics bundle contents:", one line per entry (its name padded to the
// longest and its size), a blank line and "Bundle: PATH (SIZE compressed)".
void printBundleSummary(std::ostream& out, const std::vector<service::bundleEntry>& entries,
                        std::string_view bundlePath, uint64_t bundleSize);

// "N B" below 1024, else one decimal of the largest unit from KiB to EiB that
// leaves a whole quotient below 1024 ("1.5 KiB"; 1048575 is "1024.0 KiB").
std::string humanBytes(uint64_t n);

// Writes "\n<question> [y/N] " to out and reads one line from in (end of input
// ends it): yes exactly for "y" or "yes" after trimming and lower-casing. A
// read failure other than the end of input is the error.
Result<bool> promptYesNo(std::istream& in, std::ostream& out, std::string_view question);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_DIAGNOSE_COMMAND_H_
