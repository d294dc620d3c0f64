/*
 * Implements ServiceHost against the running system. Platform checks use compile-time macros and
 * environment reads go to the process environment. runTool finds launchctl and systemctl on the
 * host's own PATH and runs them with its whole environment. Socket holders come from lsof's terse
 * output, parsed by parseSocketHolderPIDs, and liveness is a connection probe limited to one
 * second.
 */
#include "service/service_host.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/ascii.h"
#include "base/process.h"
#include "base/safe_env.h"
#include "proto/socket_client.h"

namespace vantle::service {
namespace {

using namespace std::chrono_literals;

// How long one probe of the daemon socket waits for its connection.
constexpr Duration kSocketProbeTimeout = 1s;

// Runs the tool name, found on the host's PATH, with args; output and error
// as ToolRun describes them.
ToolRun runTool(const ServiceHost& host, const Context& ctx, std::string_view name,
                const std::vector<std::string>& args) {
  // Uses host.Getenv rather than the process environment, so a derived host decides which tool is
  // found.
  Result<std::string> program = LookPath(name, host.Getenv("PATH"));
  if (!program) return ToolRun{"", program.error()};
  Result<CapturedProcess> run =
      RunCaptured(ctx, *program, args, host.Environ(), std::nullopt, CaptureOutput::kCombined);
  if (!run) return ToolRun{"", run.error()};
  ToolRun out{std::move(run->output), std::nullopt};
  // A run that exited non-zero still returns its output, alongside the exit status error.
  if (run->exitCode != 0) out.error = ExitStatusError(*run);
  return out;
}

}  // namespace

bool SystemServiceHost::IsMacOS() const {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

bool SystemServiceHost::IsLinux() const {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

std::string SystemServiceHost::Getenv(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<std::string> SystemServiceHost::Environ() const { return ProcessEnviron(); }

ToolRun SystemServiceHost::RunLaunchctl(const Context& ctx, const std::vector<std::string>& args) {
  return runTool(*this, ctx, "launchctl", args);
}

ToolRun SystemServiceHost::RunSystemctl(const Context& ctx, const std::vector<std::string>& args) {
  return runTool(*this, ctx, "systemctl", args);
}

void SystemServiceHost::Sleep(Duration d) { std::this_thread::sleep_for(d); }

std::vector<int> SystemServiceHost::ListSocketHolderPIDs(const std::string& path) {
  Result<std::string> lsof = LookPath("lsof", Getenv("PATH"));
  if (!lsof) return {};
  // Runs under a background context, so lsof is not bound by any caller's deadline; only standard
  // output is captured, so lsof's warnings never reach the parser.
  Result<CapturedProcess> run = RunCaptured(Context::Background(), *lsof, {"-t", "--", path},
                                            Environ(), std::nullopt, CaptureOutput::kStdout);
  // lsof exits non-zero when nothing holds the path, which is treated the same as lsof failing to
  // run.
  if (!run || run->exitCode != 0) return {};
  return parseSocketHolderPIDs(run->output);
}

Status SystemServiceHost::SignalProcess(int pid, int signal) {
  if (::kill(pid, signal) != 0) return Fail(Error::Errno(errno, "kill", std::to_string(pid)));
  return Ok();
}

bool SystemServiceHost::DaemonSocketAlive(const std::string& path) {
  struct stat st;
  // A path that cannot be stat'ed counts as dead without a connection attempt.
  if (::stat(path.c_str(), &st) != 0) return false;
  Result<UniqueFd> conn = bus::DialUnix(Context::Background(), path, kSocketProbeTimeout);
  if (conn) return true;
  // A listener whose backlog stays full is still there.
  return conn.error().Is(bus::ErrSocketTimeout());
}

std::vector<int> parseSocketHolderPIDs(std::string_view output) {
  std::vector<int> pids;
  size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && IsASCIISpace(output[i])) ++i;
    // After skipping leading white space, the field runs to the next white space; trailing white
    // space leaves an empty field, which is skipped.
    size_t end = i;
    while (end < output.size() && !IsASCIISpace(output[end])) ++end;
    std::string_view field = output.substr(i, end - i);
    i = end;
    if (field.empty()) continue;
    int pid = 0;
    auto [rest, ec] = std::from_chars(field.data(), field.data() + field.size(), pid);
    // The whole field must parse and be positive: "123\n0\n12ab\n" yields only 123, since 0 fails
    // pid > 0 and from_chars stops before the end of "12ab".
    if (ec == std::errc() && rest == field.data() + field.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace vantle::service
