#include "testing/tmux_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/context.h"
#include "base/process.h"
#include "base/random.h"
#include "base/safe_env.h"

namespace vantle::testing {
namespace {

std::string randomHex(size_t bytes) {
  Result<std::string> raw = RandomBytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase digits, high nibble first: 0xa7 gives "a7", so six bytes give
  // the 12 digits of a name.
  for (unsigned char b : raw.value_or(std::string(bytes, '\0'))) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace

TmuxTestServer::TmuxTestServer(const std::string& home)
    : name_("vantle-t" + randomHex(6)), home_("HOME", home) {
  ::mkdir(home.c_str(), 0700);
}

TmuxTestServer::~TmuxTestServer() {
  (void)Run({"kill-server"});
  ::unlink(SocketPath().c_str());
}

std::string TmuxTestServer::SocketPath() const {
  // Built from the effective uid: uid 1000 gives "/tmp/tmux-1000/vantle-t…".
  return "/tmp/tmux-" + std::to_string(::geteuid()) + "/" + name_;
}

Result<std::string> TmuxTestServer::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"-L", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<CapturedProcess> ran = RunCaptured(ctx, "/usr/bin/tmux", argv, safeProcessEnv(ProcessEnviron()),
                                            std::nullopt, CaptureOutput::kCombined);
  // Releases the timeout context once the process has finished.
  cancel();
  if (!ran) return Fail(ran.error());
  // A non-zero exit is a failure whose message carries tmux's combined output.
  if (ran->exitCode != 0) return Fail(ExitStatusError(*ran).message() + ": " + ran->output);
  return ran->output;
}

void WriteStandInRuntime(const std::string& path, const std::string& logDir, StandInRuntime kind) {
  // Only the kinds that must not show their runtime have a line that holds
  // the word a pane's runtime check looks for.
  std::string script =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$0\" \"$@\" >'" + logDir + "/argv'\n"
      "/usr/bin/tr '\\0' '\\n' </proc/$$/environ >'" + logDir + "/env'\n";
  // The banner comes only after argv and env are logged, so both files exist once the pane shows
  // it.
  script += "printf 'stand-in runtime\\n'\n";
  const std::string readLines = "while IFS= read -r line; do printf '%s\\n' \"$line\" >>'" +
                                logDir + "/lines'; done\n";
  // A second line 200 ms after the banner, from a background job of the same
  // process group (the pane still shows the script): the picture a new
  // runtime's settle wait sees change and then stay.
  const std::string secondLine = "( /bin/sleep 0.2; printf 'ready for input\\n' ) &\n";
  switch (kind) {
    case StandInRuntime::kReadsLines:
      script += secondLine + readLines;
      break;
    case StandInRuntime::kBusyAfterInput:
      script += secondLine;
      script += "IFS= read -r line; printf '%s\\n' \"$line\" >>'" + logDir + "/lines'\n";
      // set -m turns on job control, so sleep gets its own process group and the terminal; set +m
      // turns it off before reading resumes.
      script += "set -m\n/bin/sleep 2\nset +m\n" + readLines;
      break;
    case StandInRuntime::kBusy:
      script += "set -m\n/bin/sleep 30\n";
      break;
    case StandInRuntime::kNeverShows:
    case StandInRuntime::kExitsAtOnce:
      // "if false" never runs the exec, but the program's name still appears in the script text.
      script += "if false; then exec " + std::string(kStandInUnstartedProgram) + "; fi\n";
      script += kind == StandInRuntime::kNeverShows ? "/bin/sleep 30\n" : "exit 0\n";
      break;
  }
  WriteFileOrDie(path, script, 0755);
}

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFileOrEmpty(path));
  // getline strips each newline and keeps a last line that has none.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace vantle::testing
