/*
 * Implements the exit-status error, whose cliExitError payload lets asExitStatus find the code
 * through any wrapping, and the printers: both printJSON overloads encode with a two-blank indent
 * and end in printText, which flushes each write.
 */
#include "cmd/output.h"

#include "base/json.h"

namespace vantle::cmd {

std::string cliExitError::Error() const { return "exit status " + std::to_string(Code); }

Error exitStatusError(int code) {
  cliExitError payload{code};
  return Error::WithPayload(payload.Error(), payload);
}

const cliExitError* asExitStatus(const Error& err) { return err.As<cliExitError>(); }

Status printText(std::ostream& out, std::string_view text) {
  out << text << '\n';
  out.flush();
  // The check follows the flush, so a failure in writing out buffered text is caught as well.
  if (!out) return Fail("write standard output: output stream failed");
  return Ok();
}

Status printJSON(std::ostream& out, const OrderedJSON& value) {
  return printText(out, EncodeJSON(value, 2));
}

Status printJSON(std::ostream& out, const SortedJSON& value) {
  return printText(out, EncodeJSON(value, 2));
}

}  // namespace vantle::cmd
