// Starting another program in the foreground and waiting for it, or in the
// background without waiting: a runner interface with the real implementation,
// a capturing run bounded by a context, the PATH lookup of bare program names,
// and the running executable's path.
#ifndef VANTLE_BASE_PROCESS_H_
#define VANTLE_BASE_PROCESS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantle {

// Runs a program to completion with the caller's standard input, output and
// error.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts program (a bare name is looked up on the PATH entry of envEntries)
  // with args after argv[0], in workingDir when it is non-empty, with exactly
  // envEntries ("NAME=value") as its environment, a clear signal mask and
  // every signal at its default disposition; waits for it. Returns its exit
  // status, or -1 when a signal ended it. A program that cannot be found or
  // started (ENOENT, EACCES, a bad working directory) is an error.
  virtual Result<int> RunForeground(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::string& workingDir,
                                    const std::vector<std::string>& envEntries) = 0;
  // Starts program as RunForeground does (lookup, working directory,
  // environment, clean signal state), but with standard input and output on
  // /dev/null and standard error shared, and returns as soon as it runs,
  // without waiting for it. The child is reaped in the background when it
  // ends. A program that cannot be found or started is an error.
  virtual Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                               const std::string& workingDir,
                               const std::vector<std::string>& envEntries) = 0;
};

// The real runner (posix_spawn). Safe to use from any thread; it relies on
// every descriptor of the process being close-on-exec.
class SystemProcessRunner : public ProcessRunner {
 public:
  Result<int> RunForeground(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workingDir,
                            const std::vector<std::string>& envEntries) override;
  Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingDir,
                       const std::vector<std::string>& envEntries) override;
};

// Which of the child's outputs a capturing run collects.
enum class CaptureOutput {
  kStdout,    // standard output only; standard error goes to /dev/null
  kCombined,  // standard output and standard error, interleaved as written
  kSeparate,  // standard output and standard error, each through its own pipe
};

// What a capturing run collected from a child that ran to its end.
struct CapturedProcess {
  std::string output;       // standard output (with kCombined, standard error too)
  std::string errorOutput;  // standard error with kSeparate; empty otherwise
  int exitCode = 0;         // the exit status, or -1 when a signal ended the child
  int signal = 0;           // the signal that ended it, else 0
};

// The failure of a child that did not exit with status 0: "exit status N", or
// "signal: <name>" when a signal ended it.
Error ExitStatusError(const CapturedProcess& process);

// How a capturing run feeds, reads and ends its child.
struct CaptureOptions {
  // Written to the child's standard input, which is then closed (none:
  // /dev/null); a child that stops reading early is not an error.
  std::optional<std::string_view> stdinText;
  CaptureOutput mode = CaptureOutput::kCombined;
  // true: the child leads a new process group, and an ended context sends
  // SIGKILL to the whole group, then to the child. false: the child stays in
  // the caller's group and only the child is killed.
  bool ownGroup = true;
  // When set, reading stops this long after the kill or the child's exit,
  // whichever comes first, even while descendants still hold the output open;
  // what was read by then is kept. Unset: after a kill reading stops once the
  // child has exited; without a kill it goes on to the end of the output.
  std::optional<std::chrono::nanoseconds> waitDelay;
};

// Starts program (an absolute path) with args after argv[0] and exactly
// envEntries as its environment, with the same clean signal state as
// RunForeground, and collects the outputs options.mode names until the child
// has exited and its outputs are closed (or the wait delay has passed). The
// outputs are read together through poll(); the child's exit is watched
// through a process descriptor where the system has one. When ctx ends first
// the child (or its group, see CaptureOptions) is killed, reaped, and ctx's
// error returned. A start failure is an error; a non-zero exit is not (see
// CapturedProcess and ExitStatusError). Every descriptor it opens is
// close-on-exec. Safe to use from any thread; writes to a closed pipe need
// SIGPIPE caught or ignored by the process (the entry installs a handler).
Result<CapturedProcess> RunCaptured(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& envEntries,
                                    const CaptureOptions& options);

// The same with the child leading its own group and no wait delay.
inline Result<CapturedProcess> RunCaptured(const Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& envEntries,
                                           std::optional<std::string_view> stdinText,
                                           CaptureOutput mode) {
  return RunCaptured(ctx, program, args, envEntries,
                     CaptureOptions{.stdinText = stdinText, .mode = mode});
}

// The value of the first entry named name in "NAME=value" entries; "" when
// there is none.
std::string EnvEntryValue(const std::vector<std::string>& entries, std::string_view name);

// Finds name (no "/" in it) in the directories of searchPath (a PATH value):
// the first absolute directory holding a regular file of that name that the
// effective user may execute. Empty and relative PATH elements are skipped.
// An error carrying ENOENT when nothing is found.
Result<std::string> LookPath(std::string_view name, std::string_view searchPath);

// The path of the running executable as the system reports it (on Linux with
// its links already resolved); an error when it cannot be found out.
Result<std::string> CurrentExecutablePath();

}  // namespace vantle

#endif  // VANTLE_BASE_PROCESS_H_
