// A tmux controller whose answers a test scripts, for the checks that need
// tmux to say something a real server will not say on cue (a gone pane at the
// third look, a failing has-session, a picture that changes at a given time).
#ifndef VANTLE_TESTING_SCRIPTED_TMUX_H_
#define VANTLE_TESTING_SCRIPTED_TMUX_H_

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "session/tmux_controller.h"

namespace vantle::testing {

// Each operation counts its call and then calls the function the test set
// for it; an operation left unset fails with "not scripted". Set the
// functions before the controller is used; the counts are safe to read from
// any thread meanwhile.
class ScriptedTmux : public bus::TmuxController {
 public:
  std::function<Result<std::string>(const Context&, const std::string& target, int lines)>
      capturePane;
  std::function<Result<bool>(const Context&, const std::string& session)> hasSession;
  std::function<Status(const Context&, const std::string& session)> killSession;
  std::function<Status(const Context&, const bus::TmuxNewSessionOptions&)> newSession;
  std::function<Result<bool>(const Context&, const std::string& session, const std::string& target)>
      paneBelongsToSession;
  std::function<Result<std::string>(const Context&, const std::string& target)> paneCurrentCommand;
  std::function<Result<std::string>(const Context&, const std::string& session)> paneTarget;
  std::function<Result<std::optional<std::string>>(const Context&, const std::string& session,
                                                   const std::string& name)>
      sessionEnvironment;
  std::function<Status(const Context&, const std::string& target, const std::string& text)>
      pasteText;
  std::function<Status(const Context&, const std::string& target)> sendEnter;
  std::function<Status(const Context&, const std::string& target, const std::string& text)>
      sendLiteral;

  // Calls of the operation of that name ("PaneCurrentCommand", ...) so far,
  // the one in progress included.
  int calls(std::string_view operation) const;
  // Calls of every operation so far.
  int totalCalls() const;
  // Forgets every count.
  void clearCalls();

  Result<std::string> CapturePane(const Context& ctx, const std::string& target,
                                  int lines) override;
  Result<bool> HasSession(const Context& ctx, const std::string& session) override;
  Status KillSession(const Context& ctx, const std::string& session) override;
  Status NewSession(const Context& ctx, const bus::TmuxNewSessionOptions& options) override;
  Result<bool> PaneBelongsToSession(const Context& ctx, const std::string& session,
                                    const std::string& target) override;
  Result<std::string> PaneCurrentCommand(const Context& ctx, const std::string& target) override;
  Result<std::string> PaneTarget(const Context& ctx, const std::string& session) override;
  Result<std::optional<std::string>> SessionEnvironment(const Context& ctx,
                                                        const std::string& session,
                                                        const std::string& name) override;
  Status PasteText(const Context& ctx, const std::string& target, const std::string& text) override;
  Status SendEnter(const Context& ctx, const std::string& target) override;
  Status SendLiteral(const Context& ctx, const std::string& target,
                     const std::string& text) override;

 private:
  void count(const char* operation);

  mutable std::mutex mu_;
  std::map<std::string, int, std::less<>> calls_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_SCRIPTED_TMUX_H_
