// How the daemon drives tmux: one interface, its production form, and the
// per-session locks that keep typed input to one pane from interleaving.
#ifndef VANTLE_SESSION_TMUX_CONTROLLER_H_
#define VANTLE_SESSION_TMUX_CONTROLLER_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/process.h"
#include "session/tmux_names.h"

namespace vantle::bus {

// "tmux session is not running": the session, window, pane or server is gone.
const Error& errTmuxSessionNotRunning();

// "invalid tmux pane command": the pane's foreground command reads empty or
// not as a plain name (as it can for a moment while the pane's process execs).
const Error& errTmuxPaneCommandInvalid();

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
  // The name of the target pane's foreground command. A pane that is gone is
  // errTmuxSessionNotRunning, also when tmux answers about another pane of
  // the session instead; a name that is empty or not a plain name is
  // errTmuxPaneCommandInvalid().
  virtual Result<std::string> PaneCurrentCommand(const Context& ctx, const std::string& target) = 0;
  virtual Result<std::string> PaneTarget(const Context& ctx, const std::string& session) = 0;
  // The value of the variable name (letters, digits and "_", not beginning
  // with a digit) in the session's own environment, as new-session's -e set
  // it; nullopt when the session has no such variable (or has it marked
  // removed). A session or server that is gone is errTmuxSessionNotRunning.
  virtual Result<std::optional<std::string>> SessionEnvironment(const Context& ctx,
                                                                const std::string& session,
                                                                const std::string& name) = 0;
  // A bracketed paste of a non-empty text that holds no secret-looking value
  // and no control character but tab, CR and LF; else "invalid tmux paste
  // text".
  virtual Status PasteText(const Context& ctx, const std::string& target, const std::string& text) = 0;
  virtual Status SendEnter(const Context& ctx, const std::string& target) = 0;
  // Types a non-empty text with no control character at all (C0, DEL, C1:
  // see HasTerminalControl) as literal keys; else "invalid tmux literal".
  virtual Status SendLiteral(const Context& ctx, const std::string& target, const std::string& text) = 0;
};

// The production controller: runs the tmux program Binary ("tmux" when empty)
// once per operation (the working directory and the output pipe command
// escaped for tmux's format and strftime expansion, which the launch command,
// the -e values and literal keys do not get), resolved to a trusted executable on every call (the
// trusted directories first, then PATH), with the daemon's environment
// filtered by safeProcessEnv, its own process group, and a limit of 5 s (and
// the caller's context) after which the group is killed and the context's
// error is the result. Each command goes to the session's private server
// ("-L <session name>"), or to the default server for a "%N" pane id. A
// session, window, pane or server that is gone is errTmuxSessionNotRunning,
// except for HasSession (false) and NewSession (tmux's failure unchanged).
// Holds no state but Binary; safe for concurrent use.
class ExecTmuxController : public TmuxController {
 public:
  explicit ExecTmuxController(std::string binary = "tmux") : Binary(std::move(binary)) {}
  std::string Binary;

  // The time limit of one tmux command.
  static constexpr std::chrono::seconds kCommandTimeout{5};

  Result<std::string> CapturePane(const Context&, const std::string&, int) override;
  Result<bool> HasSession(const Context&, const std::string&) override;
  Status KillSession(const Context&, const std::string&) override;
  Status NewSession(const Context&, const TmuxNewSessionOptions&) override;
  Result<bool> PaneBelongsToSession(const Context&, const std::string&, const std::string&) override;
  Result<std::string> PaneCurrentCommand(const Context&, const std::string&) override;
  Result<std::string> PaneTarget(const Context&, const std::string&) override;
  Result<std::optional<std::string>> SessionEnvironment(const Context&, const std::string&,
                                                        const std::string&) override;
  Status PasteText(const Context&, const std::string&, const std::string&) override;
  Status SendEnter(const Context&, const std::string&) override;
  Status SendLiteral(const Context&, const std::string&, const std::string&) override;

 private:
  // Runs tmux with args (each escaped as tmuxArgument, except the argument at
  // index separator, which stays a bare ";"), after "-L socket" when socket is
  // not empty. The context's error when the limit passed or ctx ended; a start
  // or resolution failure; else what tmux printed and how it exited.
  Result<CapturedProcess> command(const Context& ctx, const std::string& socket,
                                  const std::vector<std::string>& args,
                                  std::optional<std::string_view> stdinText, CaptureOutput mode,
                                  size_t separator = static_cast<size_t>(-1)) const;
  // command with combined output; a non-zero exit is errTmuxSessionNotRunning
  // when the output says the target is gone, else the exit error. The output.
  Result<std::string> runTarget(const Context& ctx, const std::string& socket,
                                const std::vector<std::string>& args) const;
};

// tmux splits an argument that ends in ";" into two commands: a backslash
// before that final ";" makes tmux keep it as part of the argument.
std::string tmuxArgument(std::string_view arg);

// text for an argument that tmux expands as a format (new-session's -c): each
// "#" doubled, so "#S", "#{...}" and "#(...)" reach tmux's reader as text.
std::string tmuxFormatLiteral(std::string_view text);

// text for an argument that tmux expands as a format and with strftime
// (pipe-pane's command): each "#" and each "%" doubled.
std::string tmuxFormatTimeLiteral(std::string_view text);

// The per-session locks that keep text typed into one pane from interleaving:
// one mutex per tmux session name, made on first use and kept for the
// daemon's life. Safe for concurrent use.
class SessionNudgeLocks {
 public:
  // Takes the session's nudge mutex, waiting while another holder types into
  // the same session, and returns what releases it; the caller calls it on
  // every way out. Not re-entrant.
  std::function<void()> lock(const std::string& session);

 private:
  Mutex mu_;  // guards only locks_; never held while waiting for a session
  std::map<std::string, std::unique_ptr<std::mutex>> locks_ GUARDED_BY(mu_);
};

// Holds one session's nudge lock (SessionNudgeLocks::lock) until it goes out
// of scope.
class SessionNudgeLockHold {
 public:
  SessionNudgeLockHold(SessionNudgeLocks& locks, const std::string& session)
      : release_(locks.lock(session)) {}
  ~SessionNudgeLockHold() {
    if (release_) release_();
  }
  SessionNudgeLockHold(const SessionNudgeLockHold&) = delete;
  SessionNudgeLockHold& operator=(const SessionNudgeLockHold&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_TMUX_CONTROLLER_H_
