#include "testing/settled_launch_tmux.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/process.h"
#include "base/safe_env.h"
#include "testing/cli_process.h"
#include "testing/temp_dir.h"

namespace vantle::testing {
namespace {

// How long a launcher may take to hand over before the launch goes on anyway.
constexpr std::chrono::seconds kLauncherHandOverLimit{30};

// Whether the process pid still runs the session launcher: one of its
// arguments names session-exec (the launcher itself, or the pane's shell
// before it execs the launcher). A process that is gone runs nothing.
bool RunsLauncher(std::string_view pid) {
  const std::string cmdline = ReadFileOrEmpty("/proc/" + std::string(pid) + "/cmdline");
  return cmdline.find("session-exec") != std::string::npos;
}

// The pid of the first pane of the tmux session name; empty when tmux
// cannot say.
std::string PanePid(const std::string& name) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<CapturedProcess> ran = RunCaptured(
      ctx, "/usr/bin/tmux", {"-L", name, "display-message", "-p", "-t", name, "#{pane_pid}"},
      ::vantle::safeProcessEnv(ProcessEnviron()), std::nullopt, CaptureOutput::kStdout);
  cancel();
  if (!ran || ran->exitCode != 0) return "";
  return std::string(TrimASCIISpace(ran->output));
}

}  // namespace

Status SettledLaunchTmux::NewSession(const Context& c, const ::vantle::bus::TmuxNewSessionOptions& o) {
  Status created = real_.NewSession(c, o);
  if (!created || o.Command.find(" session-exec ") == std::string::npos) return created;
  const std::string pid = PanePid(o.SessionName);
  if (!pid.empty()) (void)WaitUntil([&] { return !RunsLauncher(pid); }, kLauncherHandOverLimit);
  return created;
}

}  // namespace vantle::testing
