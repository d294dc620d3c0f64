/*
 * Implements the scripted controller. Each tmux operation first adds one to its own counter under
 * the shared mutex, then passes its arguments to the function the test set for it. An operation
 * whose function is empty fails with "not scripted". All counts live in one map keyed by operation
 * name, so calls, totalCalls and clearCalls read or reset the same table, and other threads may
 * use them while operations are being counted.
 */
#include "testing/scripted_tmux.h"

namespace vantle::testing {
namespace {

// Every operation left unset returns this same failure, so a test that reaches an operation it did
// not script gets a plain error rather than a default answer.
std::unexpected<Error> notScripted() { return Fail("not scripted"); }

}  // namespace

// A name that was never called is absent from the map and reads as 0. The string_view is looked up
// directly because the map's comparator is transparent.
int ScriptedTmux::calls(std::string_view operation) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

// Sums the per-operation counts. After two HasSession calls and one PaneTarget call it returns 3.
int ScriptedTmux::totalCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  int total = 0;
  for (const auto& [operation, n] : calls_) total += n;
  return total;
}

// Every name reads 0 again until its next call.
void ScriptedTmux::clearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

// operator[] inserts a new name at 0 before the increment. The lock is released before the
// scripted function runs, so that function may call calls() itself and see its own call counted,
// for example to answer differently on the third HasSession.
void ScriptedTmux::count(const char* operation) {
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_[operation];
}

Result<std::string> ScriptedTmux::CapturePane(const Context& ctx, const std::string& target,
                                              int lines) {
  count("CapturePane");
  // The call has already been counted even when it then fails as not scripted.
  if (!capturePane) return notScripted();
  return capturePane(ctx, target, lines);
}

Result<bool> ScriptedTmux::HasSession(const Context& ctx, const std::string& session) {
  count("HasSession");
  if (!hasSession) return notScripted();
  return hasSession(ctx, session);
}

Status ScriptedTmux::KillSession(const Context& ctx, const std::string& session) {
  count("KillSession");
  if (!killSession) return notScripted();
  return killSession(ctx, session);
}

Status ScriptedTmux::NewSession(const Context& ctx, const bus::TmuxNewSessionOptions& options) {
  count("NewSession");
  if (!newSession) return notScripted();
  return newSession(ctx, options);
}

Result<bool> ScriptedTmux::PaneBelongsToSession(const Context& ctx, const std::string& session,
                                                const std::string& target) {
  count("PaneBelongsToSession");
  if (!paneBelongsToSession) return notScripted();
  return paneBelongsToSession(ctx, session, target);
}

Result<std::string> ScriptedTmux::PaneCurrentCommand(const Context& ctx,
                                                     const std::string& target) {
  count("PaneCurrentCommand");
  if (!paneCurrentCommand) return notScripted();
  return paneCurrentCommand(ctx, target);
}

Result<std::string> ScriptedTmux::PaneTarget(const Context& ctx, const std::string& session) {
  count("PaneTarget");
  if (!paneTarget) return notScripted();
  return paneTarget(ctx, session);
}

Result<std::optional<std::string>> ScriptedTmux::SessionEnvironment(const Context& ctx,
                                                                    const std::string& session,
                                                                    const std::string& name) {
  count("SessionEnvironment");
  if (!sessionEnvironment) return notScripted();
  return sessionEnvironment(ctx, session, name);
}

Status ScriptedTmux::PasteText(const Context& ctx, const std::string& target,
                               const std::string& text) {
  count("PasteText");
  if (!pasteText) return notScripted();
  return pasteText(ctx, target, text);
}

Status ScriptedTmux::SendEnter(const Context& ctx, const std::string& target) {
  count("SendEnter");
  if (!sendEnter) return notScripted();
  return sendEnter(ctx, target);
}

Status ScriptedTmux::SendLiteral(const Context& ctx, const std::string& target,
                                 const std::string& text) {
  count("SendLiteral");
  if (!sendLiteral) return notScripted();
  return sendLiteral(ctx, target, text);
}

}  // namespace vantle::testing
