// How the daemon drives tmux: one interface, its production form, and the
// per-session locks that keep typed input to one pane from interleaving.
#ifndef VANTLE_SESSION_TMUX_CONTROLLER_H_
#define VANTLE_SESSION_TMUX_CONTROLLER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vantle::bus {

// "tmux session is not running": the session, window, pane or server is gone.
const Error& errTmuxSessionNotRunning();

// The input of NewSession.
struct TmuxNewSessionOptions {
  std::string SessionName;        // tmux session name, also the socket name
  std::string WorkingDir;         // the pane's starting directory
  std::string VantleHome;         // the Vantle home
  std::string KestruneHome;       // the Kestrune home
  std::string Command;            // one shell command line the pane runs
  std::string OutputPipeCommand;  // receives the pane's output; empty for managed sessions
};

// Every contact of the daemon with tmux. Session operations take a tmux
// session name, pane operations a pane target. Safe for concurrent use.
class TmuxController {
 public:
  virtual ~TmuxController() = default;
  virtual Result<std::string> CapturePane(const Context& ctx, const std::string& target, int lines) = 0;
  virtual Result<bool> HasSession(const Context& ctx, const std::string& session) = 0;
  virtual Status KillSession(const Context& ctx, const std::string& session) = 0;
  virtual Status NewSession(const Context& ctx, const TmuxNewSessionOptions& options) = 0;
  virtual Result<bool> PaneBelongsToSession(const Context& ctx, const std::string& session,
                                            const std::string& target) = 0;
  virtual Result<std::string> PaneCurrentCommand(const Context& ctx, const std::string& target) = 0;
  virtual Result<std::string> PaneTarget(const Context& ctx, const std::string& session) = 0;
  virtual Status PasteText(const Context& ctx, const std::string& target, const std::string& text) = 0;
  virtual Status SendEnter(const Context& ctx, const std::string& target) = 0;
  virtual Status SendLiteral(const Context& ctx, const std::string& target, const std::string& text) = 0;
};

// The production controller: runs the tmux program Binary ("tmux" when empty).
// This build does not drive tmux yet: every operation answers
// "tmux control is not available in this build".
class ExecTmuxController : public TmuxController {
 public:
  explicit ExecTmuxController(std::string binary = "tmux") : Binary(std::move(binary)) {}
  std::string Binary;

  Result<std::string> CapturePane(const Context&, const std::string&, int) override;
  Result<bool> HasSession(const Context&, const std::string&) override;
  Status KillSession(const Context&, const std::string&) override;
  Status NewSession(const Context&, const TmuxNewSessionOptions&) override;
  Result<bool> PaneBelongsToSession(const Context&, const std::string&, const std::string&) override;
  Result<std::string> PaneCurrentCommand(const Context&, const std::string&) override;
  Result<std::string> PaneTarget(const Context&, const std::string&) override;
  Status PasteText(const Context&, const std::string&, const std::string&) override;
  Status SendEnter(const Context&, const std::string&) override;
  Status SendLiteral(const Context&, const std::string&, const std::string&) override;
};

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_TMUX_CONTROLLER_H_
