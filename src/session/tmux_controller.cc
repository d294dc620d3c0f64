#include "session/tmux_controller.h"

namespace vantle::bus {
namespace {

Error NotAvailable() { return Error("tmux control is not available in this build"); }

}  // namespace

const Error& errTmuxSessionNotRunning() {
  static const Error* e = new Error("tmux session is not running");
  return *e;
}

Result<std::string> ExecTmuxController::CapturePane(const Context&, const std::string&, int) {
  return Fail(NotAvailable());
}
Result<bool> ExecTmuxController::HasSession(const Context&, const std::string&) {
  return Fail(NotAvailable());
}
Status ExecTmuxController::KillSession(const Context&, const std::string&) { return Fail(NotAvailable()); }
Status ExecTmuxController::NewSession(const Context&, const TmuxNewSessionOptions&) {
  return Fail(NotAvailable());
}
Result<bool> ExecTmuxController::PaneBelongsToSession(const Context&, const std::string&,
                                                      const std::string&) {
  return Fail(NotAvailable());
}
Result<std::string> ExecTmuxController::PaneCurrentCommand(const Context&, const std::string&) {
  return Fail(NotAvailable());
}
Result<std::string> ExecTmuxController::PaneTarget(const Context&, const std::string&) {
  return Fail(NotAvailable());
}
Status ExecTmuxController::PasteText(const Context&, const std::string&, const std::string&) {
  return Fail(NotAvailable());
}
Status ExecTmuxController::SendEnter(const Context&, const std::string&) { return Fail(NotAvailable()); }
Status ExecTmuxController::SendLiteral(const Context&, const std::string&, const std::string&) {
  return Fail(NotAvailable());
}

}  // namespace vantle::bus
