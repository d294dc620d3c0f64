/*
 * Drives tmux through the production controller. Each public method first checks the session name
 * or pane target, then derives the tmux socket name from it, builds an argument vector and runs
 * tmux through command. command resolves the trusted binary, filters the environment and applies
 * the time limit. runTarget turns a non-zero exit whose output says the target is gone into
 * errTmuxSessionNotRunning. The helpers escape arguments for tmux's command parser and for its
 * format and strftime expansion. SessionNudgeLocks hands out one mutex per session name, which
 * callers hold while typing into a pane.
 */
#include "session/tmux_controller.h"

#include "base/ascii.h"
#include "base/random.h"
#include "base/safe_env.h"
#include "base/secret.h"
#include "base/terminal_text.h"
#include "base/trusted_executable.h"

namespace vantle::bus {
namespace {

// The label that names the tmux executable in resolution errors.
constexpr std::string_view kTmuxBinaryLabel = "tmux binary";

bool tmuxTextHasLineOrNUL(std::string_view text) {
  // The string_view is built with an explicit length of 3 so the NUL is among the searched
  // characters; a plain C string literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Drops the surrounding ASCII whitespace, such as the trailing newline tmux prints after an
// answer.
std::string trimmedTmuxOutput(std::string_view text) { return std::string(TrimASCIISpace(text)); }

// The failure of a finished tmux command whose target may be gone.
Error targetFailure(const CapturedProcess& process) {
  // The output is checked first, so a missing session is reported as errTmuxSessionNotRunning
  // rather than as a bare exit status.
  if (tmuxHasSessionMissingOutput(process.output)) return errTmuxSessionNotRunning();
  return ExitStatusError(process);
}

// A decimal index without its leading zeros ("0" for zero).
std::string_view withoutLeadingZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Stops at one character, so "007" becomes "7" and "000" becomes "0", never an empty index.
  return digits;
}

// Whether tmux's own name of a pane (its "%N" id, or session:window.pane)
// names the valid pane target asked for; indices compare as numbers.
bool sameTmuxPane(std::string_view asked, std::string_view answered) {
  // A "%N" pane id matches only another pane id with at least one digit, so an empty answer or a
  // lone "%" fails. For example, "%07" matches "%7".
  if (asked.starts_with('%')) {
    return answered.starts_with('%') && answered.size() > 1 &&
           withoutLeadingZeros(asked.substr(1)) == withoutLeadingZeros(answered.substr(1));
  }
  // The last colon splits off the session name, which must match exactly. "s:1.2" matches
  // "s:01.02" but not "t:1.2".
  const size_t askedColon = asked.rfind(':');
  const size_t answeredColon = answered.rfind(':');
  if (askedColon == std::string_view::npos || answeredColon == std::string_view::npos ||
      asked.substr(0, askedColon) != answered.substr(0, answeredColon)) {
    return false;
  }
  const std::string_view askedPane = asked.substr(askedColon + 1);
  const std::string_view answeredPane = answered.substr(answeredColon + 1);
  const size_t askedDot = askedPane.find('.');
  const size_t answeredDot = answeredPane.find('.');
  // Both sides must name window and pane. A "session:window" form without a dot never matches.
  if (askedDot == std::string_view::npos || answeredDot == std::string_view::npos) return false;
  return withoutLeadingZeros(askedPane.substr(0, askedDot)) ==
             withoutLeadingZeros(answeredPane.substr(0, answeredDot)) &&
         withoutLeadingZeros(askedPane.substr(askedDot + 1)) ==
             withoutLeadingZeros(answeredPane.substr(answeredDot + 1));
}

// Letters, digits and "_", not beginning with a digit.
bool isEnvironmentName(std::string_view name) {
  // ASCII letters, digits and "_" only: "_1" and "HOME" pass, while "1A", "A-B" and "" fail.
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// text with each character that chars lists written twice.
std::string withCharsDoubled(std::string_view text, std::string_view chars) {
  // For example, "a#b%" with chars "#%" becomes "a##b%%"; characters not listed are copied once.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (chars.find(c) != std::string_view::npos) out += c;
    out += c;
  }
  return out;
}

// "vantle-paste-" and 32 lower-case hex digits of 16 random bytes.
Result<std::string> pasteBufferName() {
  // Each byte gives two hex digits, high nibble first (0xa3 gives "a3"), so 16 bytes give 32
  // digits. A fresh random name for each paste keeps concurrent pastes on one server from sharing
  // a buffer.
  Result<std::string> bytes = RandomBytes(16);
  if (!bytes) return Fail(Error::Wrap("tmux paste buffer name", bytes.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "vantle-paste-";
  for (unsigned char b : *bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 0x0f];
  }
  return name;
}

}  // namespace

const Error& errTmuxSessionNotRunning() {
  // A single heap object that is never destroyed, so the returned reference stays valid for the
  // whole run of the program, including during static destruction.
  static const Error* e = new Error("tmux session is not running");
  return *e;
}

const Error& errTmuxPaneCommandInvalid() {
  static const Error* e = new Error("invalid tmux pane command");
  return *e;
}

std::string tmuxArgument(std::string_view arg) {
  std::string out(arg);
  // Only a final ";" is escaped: "a;" becomes "a\;", ";" becomes "\;", "a;b" is unchanged and an
  // empty argument stays empty.
  if (!out.empty() && out.back() == ';') out.insert(out.size() - 1, 1, '\\');
  return out;
}

// "#S" becomes "##S", which tmux's format expansion turns back into the literal text "#S".
std::string tmuxFormatLiteral(std::string_view text) { return withCharsDoubled(text, "#"); }

// "%Y#S" becomes "%%Y##S", which survives both strftime and format expansion unchanged.
std::string tmuxFormatTimeLiteral(std::string_view text) { return withCharsDoubled(text, "#%"); }

Result<CapturedProcess> ExecTmuxController::command(const Context& ctx, const std::string& socket,
                                                    const std::vector<std::string>& args,
                                                    std::optional<std::string_view> stdinText,
                                                    CaptureOutput mode, size_t separator) const {
  // limited ends at the earlier of the caller's end and kCommandTimeout. ScopedCancel releases its
  // timer on every return below.
  auto [limited, cancel] = WithTimeout(ctx, kCommandTimeout);
  ScopedCancel cancelOnExit(cancel);

  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  // An empty socket means tmux's default server. A named one is validated before it is placed in
  // argv.
  if (!socket.empty()) {
    if (Status ok = validateTmuxSocketName(socket); !ok) return Fail(ok.error());
    argv.push_back("-L");
    argv.push_back(socket);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // The default separator, SIZE_MAX, matches no index, so every argument is escaped. Only
    // NewSession passes the index of its bare ";".
    argv.push_back(i == separator ? args[i] : tmuxArgument(args[i]));
  }
  // Resolved again on every call. An empty Binary falls back to "tmux".
  Result<std::string> tmux = resolveTrustedExecutableWithSearch(
      Binary.empty() ? "tmux" : Binary, kTmuxBinaryLabel, trustedExecutableSearchDirs("", {}));
  if (!tmux) return Fail(tmux.error());
  Result<CapturedProcess> ran =
      RunCaptured(limited, *tmux, argv, safeProcessEnv(ProcessEnviron()), stdinText, mode);
  // The limit or the caller's end replaces whatever the command gave.
  if (std::optional<Error> err = limited.Err()) return Fail(*err);
  return ran;
}

Result<std::string> ExecTmuxController::runTarget(const Context& ctx, const std::string& socket,
                                                  const std::vector<std::string>& args) const {
  // Output is captured combined so the session-missing text that tmux writes to stderr reaches
  // targetFailure.
  Result<CapturedProcess> ran = command(ctx, socket, args, std::nullopt, CaptureOutput::kCombined);
  if (!ran) return Fail(ran.error());
  if (ran->exitCode != 0) return Fail(targetFailure(*ran));
  return std::move(ran->output);
}

Result<std::string> ExecTmuxController::CapturePane(const Context& ctx, const std::string& target,
                                                    int lines) {
  Result<std::string> socket = TmuxSocketNameForPaneTarget(target);
  if (!socket) return Fail(socket.error());
  // Clamped to 1..500, with 80 for zero or a negative count (for example 1000 becomes 500). The
  // count is passed as "-S -N", a start N lines back into the history.
  if (lines <= 0) lines = 80;
  if (lines > 500) lines = 500;
  return runTarget(ctx, *socket,
                   {"capture-pane", "-t", target, "-p", "-S", "-" + std::to_string(lines)});
}

Result<bool> ExecTmuxController::HasSession(const Context& ctx, const std::string& session) {
  // The name is validated before the socket is derived from it, because the socket name comes from
  // the session name.
  if (Status ok = validateTmuxSessionName(session); !ok) return Fail(ok.error());
  Result<std::string> socket = TmuxSocketNameForSession(session);
  if (!socket) return Fail(socket.error());
  Result<CapturedProcess> ran =
      command(ctx, *socket, {"has-session", "-t", session}, std::nullopt, CaptureOutput::kCombined);
  if (!ran) return Fail(ran.error());
  if (ran->exitCode == 0) return true;
  // Only the session-missing output turns into false. Any other non-zero exit is an error, so a
  // false result means tmux answered that the session is gone.
  if (tmuxHasSessionMissingOutput(ran->output)) return false;
  return Fail(ExitStatusError(*ran));
}

Status ExecTmuxController::KillSession(const Context& ctx, const std::string& session) {
  if (Status ok = validateTmuxSessionName(session); !ok) return ok;
  Result<std::string> socket = TmuxSocketNameForSession(session);
  if (!socket) return Fail(socket.error());
  // Goes through runTarget, so a session that is already gone fails as errTmuxSessionNotRunning,
  // which stopSession accepts as a finished stop.
  Result<std::string> out = runTarget(ctx, *socket, {"kill-session", "-t", session});
  if (!out) return Fail(out.error());
  return Ok();
}

Status ExecTmuxController::NewSession(const Context& ctx, const TmuxNewSessionOptions& options) {
  if (Status ok = validateTmuxSessionName(options.SessionName); !ok) return ok;
  Result<std::string> socket = TmuxSocketNameForSession(options.SessionName);
  if (!socket) return Fail(socket.error());
  // The resolved directories, not the given ones, are what reach tmux.
  Result<std::string> workingDir =
      resolveTrustedTmuxLaunchDir(options.WorkingDir, "tmux working directory");
  if (!workingDir) return Fail(workingDir.error());
  Result<std::string> vantleHome = resolveTrustedTmuxLaunchDir(options.VantleHome, "vantle home");
  if (!vantleHome) return Fail(vantleHome.error());
  Result<std::string> kestruneHome =
      resolveTrustedTmuxLaunchDir(options.KestruneHome, "kestrune home");
  if (!kestruneHome) return Fail(kestruneHome.error());
  // The launch command must be one non-empty line without NUL or secret-looking values. An empty
  // pipe command is allowed and simply means no pipe-pane step.
  if (options.Command.empty() || tmuxTextHasLineOrNUL(options.Command) ||
      containsSecretValue(options.Command)) {
    return Fail("invalid tmux launch command");
  }
  if (!options.OutputPipeCommand.empty() &&
      (tmuxTextHasLineOrNUL(options.OutputPipeCommand) ||
       containsSecretValue(options.OutputPipeCommand))) {
    return Fail("invalid tmux output pipe command");
  }
  // "--" keeps a command that begins with "-" from being read as a flag. Only the -c value is
  // escaped for format expansion; the -e values and the command are passed through tmuxArgument
  // alone.
  std::vector<std::string> args = {"new-session", "-d", "-s", options.SessionName,
                                   "-c", tmuxFormatLiteral(*workingDir),
                                   "-e", "VANTLE_HOME=" + *vantleHome,
                                   "-e", "KESTRUNE_HOME=" + *kestruneHome,
                                   "--", options.Command};
  size_t separator = static_cast<size_t>(-1);
  if (!options.OutputPipeCommand.empty()) {
    // Taken before the insert, it is the index of ";". The base vector has 12 arguments, so ";"
    // sits at index 12 and stays unescaped, chaining pipe-pane after new-session in the same tmux
    // call.
    separator = args.size();
    args.insert(args.end(), {";", "pipe-pane", "-t", options.SessionName,
                             tmuxFormatTimeLiteral(options.OutputPipeCommand)});
  }
  Result<CapturedProcess> ran =
      command(ctx, *socket, args, std::nullopt, CaptureOutput::kStdout, separator);
  if (!ran) return Fail(ran.error());
  if (ran->exitCode != 0) return Fail(ExitStatusError(*ran));
  return Ok();
}

Result<bool> ExecTmuxController::PaneBelongsToSession(const Context& ctx,
                                                      const std::string& session,
                                                      const std::string& target) {
  if (Status ok = validateTmuxSessionName(session); !ok) return Fail(ok.error());
  if (Status ok = validateTmuxPaneTarget(target); !ok) return Fail(ok.error());
  // A session:window.pane target carries its session name and is compared without running tmux.
  // Other targets are pane ids.
  if (auto [part, ok] = TmuxPaneTargetSession(target); ok) return part == session;
  // A pane id is asked of the default server.
  Result<std::string> out = runTarget(ctx, "", {"display-message", "-t", target, "-p",
                                                "#{session_name}"});
  if (!out) return Fail(out.error());
  // The pane belongs to the session only when the trimmed session name tmux prints equals session
  // exactly.
  return trimmedTmuxOutput(*out) == session;
}

Result<std::string> ExecTmuxController::PaneCurrentCommand(const Context& ctx,
                                                           const std::string& target) {
  Result<std::string> socket = TmuxSocketNameForPaneTarget(target);
  if (!socket) return Fail(socket.error());
  // tmux answers display-message about another pane of the session (or with
  // empty fields for a pane id) when the pane asked for is gone, so the
  // answer names its pane first: a pane other than the target is a pane
  // that is gone.
  const std::string paneName =
      target.starts_with('%') ? "#{pane_id}" : "#{session_name}:#{window_index}.#{pane_index}";
  Result<std::string> out = runTarget(
      ctx, *socket, {"display-message", "-t", target, "-p", paneName + " #{pane_current_command}"});
  if (!out) return Fail(out.error());
  // The answer is split at its first space. "s:0.1 bash" gives the pane "s:0.1" and the name
  // "bash". Without a space the whole answer is taken as the pane and the name stays empty.
  const std::string_view answer = TrimASCIISpace(*out);
  const size_t blank = answer.find(' ');
  if (!sameTmuxPane(target, answer.substr(0, blank))) return Fail(errTmuxSessionNotRunning());
  std::string name =
      blank == std::string_view::npos ? "" : trimmedTmuxOutput(answer.substr(blank + 1));
  // A name must be 1 to 128 characters with no slash, backslash, CR, LF or NUL. Anything else,
  // including an empty name, is errTmuxPaneCommandInvalid().
  if (name.empty() || name.size() > 128 ||
      name.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string::npos) {
    return Fail(errTmuxPaneCommandInvalid());
  }
  return name;
}

Result<std::string> ExecTmuxController::PaneTarget(const Context& ctx, const std::string& session) {
  if (Status ok = validateTmuxSessionName(session); !ok) return Fail(ok.error());
  Result<std::string> socket = TmuxSocketNameForSession(session);
  if (!socket) return Fail(socket.error());
  // Asks tmux which pane the session's target resolves to. The answer is validated, so unexpected
  // output fails instead of being returned as a target.
  Result<std::string> out =
      runTarget(ctx, *socket,
                {"display-message", "-t", session, "-p",
                 "#{session_name}:#{window_index}.#{pane_index}"});
  if (!out) return Fail(out.error());
  std::string target = trimmedTmuxOutput(*out);
  if (Status ok = validateTmuxPaneTarget(target); !ok) return Fail(ok.error());
  return target;
}

Result<std::optional<std::string>> ExecTmuxController::SessionEnvironment(
    const Context& ctx, const std::string& session, const std::string& name) {
  if (Status ok = validateTmuxSessionName(session); !ok) return Fail(ok.error());
  // The name ends up both in argv and in the prefix matched below, so it is checked before either.
  if (!isEnvironmentName(name)) return Fail("invalid tmux environment name");
  Result<std::string> socket = TmuxSocketNameForSession(session);
  if (!socket) return Fail(socket.error());
  Result<CapturedProcess> ran = command(ctx, *socket, {"show-environment", "-t", session, name},
                                        std::nullopt, CaptureOutput::kCombined);
  if (!ran) return Fail(ran.error());
  if (ran->exitCode != 0) {
    // An unknown variable is a normal absence, so it is tested before targetFailure, which would
    // report it as an exit error.
    if (ran->output.find("unknown variable") != std::string::npos) return std::nullopt;
    return Fail(targetFailure(*ran));
  }
  // "NAME=value" or, for a variable marked removed, "-NAME"; one line.
  std::string_view line = ran->output;
  // Only one trailing newline is removed. Output that still holds a line break or NUL is rejected
  // below. For example, "FOO=bar\n" gives "bar" and "-FOO" gives nullopt.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line == "-" + name) return std::nullopt;
  const std::string prefix = name + "=";
  if (!line.starts_with(prefix) || tmuxTextHasLineOrNUL(line)) {
    return Fail("unexpected tmux show-environment output");
  }
  return std::string(line.substr(prefix.size()));
}

Status ExecTmuxController::PasteText(const Context& ctx, const std::string& target,
                                     const std::string& text) {
  Result<std::string> socket = TmuxSocketNameForPaneTarget(target);
  if (!socket) return Fail(socket.error());
  // A bracketed paste keeps tabs and line breaks as text; any other control
  // (ESC above all, which could end the paste early) would reach the runtime
  // as keys.
  if (text.empty() || HasTerminalControl(text, "\t\r\n") || containsSecretValue(text)) {
    return Fail("invalid tmux paste text");
  }
  Result<std::string> buffer = pasteBufferName();
  if (!buffer) return Fail(buffer.error());

  // The text is given on stdin through "-", so it never appears in tmux's argument list.
  Result<CapturedProcess> loaded = command(ctx, *socket, {"load-buffer", "-b", *buffer, "-"},
                                           std::string_view(text), CaptureOutput::kCombined);
  // Cancellation and deadline errors are returned as they are, not folded into the load-buffer
  // message below.
  if (!loaded && (loaded.error().Is(ErrContextCanceled()) ||
                  loaded.error().Is(ErrContextDeadlineExceeded()))) {
    return Fail(loaded.error());
  }
  if (loaded && loaded->exitCode != 0 && tmuxHasSessionMissingOutput(loaded->output)) {
    return Fail(errTmuxSessionNotRunning());
  }
  if (!loaded || loaded->exitCode != 0) {
    // The message carries either the exit error or the run error, plus the trimmed tmux output,
    // which is empty when tmux did not run.
    std::string runError = loaded ? ExitStatusError(*loaded).message() : loaded.error().message();
    std::string output = loaded ? trimmedTmuxOutput(loaded->output) : "";
    return Fail("tmux load-buffer failed: " + runError + " (" + output + ")");
  }

  Result<std::string> pasted =
      runTarget(ctx, *socket, {"paste-buffer", "-b", *buffer, "-p", "-r", "-d", "-t", target});
  if (!pasted) {
    // tmux deletes the buffer only after a paste; clean it up, whatever comes of it.
    (void)command(ctx, *socket, {"delete-buffer", "-b", *buffer}, std::nullopt,
                  CaptureOutput::kCombined);
    return Fail(pasted.error());
  }
  return Ok();
}

Status ExecTmuxController::SendEnter(const Context& ctx, const std::string& target) {
  Result<std::string> socket = TmuxSocketNameForPaneTarget(target);
  if (!socket) return Fail(socket.error());
  // "Enter" is sent without -l, so tmux reads it as a key name rather than as text.
  Result<std::string> out = runTarget(ctx, *socket, {"send-keys", "-t", target, "Enter"});
  if (!out) return Fail(out.error());
  return Ok();
}

Status ExecTmuxController::SendLiteral(const Context& ctx, const std::string& target,
                                       const std::string& text) {
  Result<std::string> socket = TmuxSocketNameForPaneTarget(target);
  if (!socket) return Fail(socket.error());
  // Unlike PasteText, any control character is refused here, including tab and line breaks.
  if (text.empty() || HasTerminalControl(text)) return Fail("invalid tmux literal");
  std::vector<std::string> args = {"send-keys", "-t", target, "-l"};
  // tmux would read text that begins with "-" as flags.
  if (text.front() == '-') args.push_back("--");
  args.push_back(text);
  Result<std::string> out = runTarget(ctx, *socket, args);
  if (!out) return Fail(out.error());
  return Ok();
}

// The map lookup and the mutex creation happen under mu_. The pointer stays valid after mu_ is
// released because entries are never erased and std::map nodes do not move.
std::function<void()> SessionNudgeLocks::lock(const std::string& session) {
  std::mutex* sessionMu = nullptr;
  {
    MutexLock guard(mu_);
    std::unique_ptr<std::mutex>& slot = locks_[session];
    if (!slot) slot = std::make_unique<std::mutex>();
    sessionMu = slot.get();
  }
  // The mutex is locked only after mu_ is released, so a caller waiting on one session does not
  // block lookups for other sessions. The returned closure unlocks it and must be called exactly
  // once.
  sessionMu->lock();
  return [sessionMu] { sessionMu->unlock(); };
}

}  // namespace vantle::bus
