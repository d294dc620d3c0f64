// The exit-status error and the JSON output routine every command prints with.
#ifndef VANTLE_CMD_OUTPUT_H_
#define VANTLE_CMD_OUTPUT_H_

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace vantle::cmd {

// The payload of an exit-status error: the process ends with Code and prints
// nothing. Found with err.As<cliExitError>() through any wrapping.
struct cliExitError {
  int Code = 0;
  // "exit status %d".
  std::string Error() const;
};

// An error carrying cliExitError{code}; its text is "exit status <code>".
Error exitStatusError(int code);
// The exit-status payload of err or of any error it wraps; nullptr when none.
const cliExitError* asExitStatus(const Error& err);

// Writes text and a line feed to out and flushes; the error of a failed write.
Status printText(std::ostream& out, std::string_view text);

// Writes value to out as one JSON document indented by two blanks per level,
// with a trailing line feed, and flushes; the error of a failed write.
Status printJSON(std::ostream& out, const OrderedJSON& value);
Status printJSON(std::ostream& out, const SortedJSON& value);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_OUTPUT_H_
