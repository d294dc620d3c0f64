// The tmux controller of the managed-session daemon tests: the real one, except
// that the launch of a managed session returns only once its pane's process
// has handed over from the session launcher to what it runs next.
#ifndef VANTLE_TESTING_SETTLED_LAUNCH_TMUX_H_
#define VANTLE_TESTING_SETTLED_LAUNCH_TMUX_H_

#include <optional>
#include <string>

#include "session/tmux_controller.h"

namespace vantle::testing {

// An ExecTmuxController whose NewSession, for a pane command that runs
// "session-exec", waits (up to 30 s) until the pane's process no longer runs
// it. A sanitizer build of the launcher can take seconds to start on a loaded
// machine; this keeps that start out of the launch's short wait for the
// runtime to show, which then sees the stand-in runtime (or whatever else
// the launcher became) at once. Every other call is the real controller's.
class SettledLaunchTmux : public ::vantle::bus::TmuxController {
 public:
  Result<std::string> CapturePane(const Context& c, const std::string& t, int n) override {
    return real_.CapturePane(c, t, n);
  }
  Result<bool> HasSession(const Context& c, const std::string& s) override { return real_.HasSession(c, s); }
  Status KillSession(const Context& c, const std::string& s) override { return real_.KillSession(c, s); }
  Status NewSession(const Context& c, const ::vantle::bus::TmuxNewSessionOptions& o) override;
  Result<bool> PaneBelongsToSession(const Context& c, const std::string& s, const std::string& t) override {
    return real_.PaneBelongsToSession(c, s, t);
  }
  Result<std::string> PaneCurrentCommand(const Context& c, const std::string& t) override {
    return real_.PaneCurrentCommand(c, t);
  }
  Result<std::string> PaneTarget(const Context& c, const std::string& s) override {
    return real_.PaneTarget(c, s);
  }
  Result<std::optional<std::string>> SessionEnvironment(const Context& c, const std::string& s,
                                                        const std::string& n) override {
    return real_.SessionEnvironment(c, s, n);
  }
  Status PasteText(const Context& c, const std::string& t, const std::string& x) override {
    return real_.PasteText(c, t, x);
  }
  Status SendEnter(const Context& c, const std::string& t) override { return real_.SendEnter(c, t); }
  Status SendLiteral(const Context& c, const std::string& t, const std::string& x) override {
    return real_.SendLiteral(c, t, x);
  }

 private:
  ::vantle::bus::ExecTmuxController real_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_SETTLED_LAUNCH_TMUX_H_
