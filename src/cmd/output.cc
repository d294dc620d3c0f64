#include "cmd/output.h"

namespace vantle::cmd {

std::string cliExitError::Error() const { return "exit status " + std::to_string(Code); }

Error exitStatusError(int code) {
  cliExitError payload{code};
  return Error::WithPayload(payload.Error(), payload);
}

const cliExitError* asExitStatus(const Error& err) { return err.As<cliExitError>(); }

namespace {

Status writeDocument(std::ostream& out, const std::string& text) {
  out << text << '\n';
  out.flush();
  if (!out) return Fail("write standard output: output stream failed");
  return Ok();
}

}  // namespace

Status printJSON(std::ostream& out, const OrderedJSON& value) {
  return writeDocument(out, EncodeJSON(value, 2));
}

Status printJSON(std::ostream& out, const SortedJSON& value) {
  return writeDocument(out, EncodeJSON(value, 2));
}

}  // namespace vantle::cmd
