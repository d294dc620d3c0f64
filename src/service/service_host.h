// What the daemon's per-user service asks of the outside world: which service
// manager the system has, the environment, runs of launchctl and systemctl,
// the pause between load attempts, and the holders of the daemon socket (lsof,
// signals and a connection probe). SystemServiceHost answers from the running
// system; a test derives from it and replaces the methods it scripts.
#ifndef VANTLE_SERVICE_SERVICE_HOST_H_
#define VANTLE_SERVICE_SERVICE_HOST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantle::service {

// One run of a service manager's tool: its standard output and standard error
// interleaved, and its failure (a start failure, "exit status N" or the
// context's error); no error when it exited with status 0.
struct ToolRun {
  std::string output;
  std::optional<Error> error;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // Whether the system is macOS, whose per-user services are launchd agents.
  virtual bool IsMacOS() const = 0;
  // Whether the system is Linux, whose per-user services are systemd user units.
  virtual bool IsLinux() const = 0;

  // The value of the environment variable name; "" when unset.
  virtual std::string Getenv(std::string_view name) const = 0;
  // The whole environment as "NAME=value" entries, handed to the tools run.
  virtual std::vector<std::string> Environ() const = 0;

  // Runs launchctl (looked up on PATH) with args until it exits or ctx ends.
  virtual ToolRun RunLaunchctl(const Context& ctx, const std::vector<std::string>& args) = 0;
  // Runs systemctl (looked up on PATH) with args until it exits or ctx ends.
  virtual ToolRun RunSystemctl(const Context& ctx, const std::vector<std::string>& args) = 0;
  // Waits d before the next attempt to load a launchd job.
  virtual void Sleep(Duration d) = 0;

  // The ids of the processes holding path open, from `lsof -t -- path` (no
  // time limit): each white-space separated field of its standard output that
  // is a decimal integer above 0, in order, repeats kept. Empty when lsof
  // cannot run or exits non-zero (it does when nobody holds the path).
  virtual std::vector<int> ListSocketHolderPIDs(const std::string& path) = 0;
  // Sends signal to the process pid; the error of finding or signalling it.
  virtual Status SignalProcess(int pid, int signal) = 0;
  // Whether something still listens on the Unix socket at path: false when
  // path cannot be stat'ed or a connection is refused or fails otherwise;
  // true when a connection (closed at once) is made, or when the connect is
  // still pending after 1 s (a listener with a full backlog).
  virtual bool DaemonSocketAlive(const std::string& path) = 0;
};

// The running system: the platform it was built for, the process environment,
// the tools found on the environment's PATH, real sleeps, signals and sockets.
class SystemServiceHost : public ServiceHost {
 public:
  bool IsMacOS() const override;
  bool IsLinux() const override;
  std::string Getenv(std::string_view name) const override;
  std::vector<std::string> Environ() const override;
  ToolRun RunLaunchctl(const Context& ctx, const std::vector<std::string>& args) override;
  ToolRun RunSystemctl(const Context& ctx, const std::vector<std::string>& args) override;
  void Sleep(Duration d) override;
  std::vector<int> ListSocketHolderPIDs(const std::string& path) override;
  Status SignalProcess(int pid, int signal) override;
  bool DaemonSocketAlive(const std::string& path) override;
};

// The process ids in lsof's terse output: every white-space separated field
// that is a decimal integer greater than 0, in order; anything else skipped.
std::vector<int> parseSocketHolderPIDs(std::string_view output);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_SERVICE_HOST_H_
