// A service host for in-process tests: the platform is forced, launchctl and
// systemctl runs are recorded and answered by the test's script, pauses are
// recorded instead of slept, and chosen environment variables are replaced.
// Socket holders, signals and socket probes are the running system's.
#ifndef VANTLE_TESTING_SCRIPTED_SERVICE_HOST_H_
#define VANTLE_TESTING_SCRIPTED_SERVICE_HOST_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "service/service_host.h"

namespace vantle::testing {

// The answer of a tool that exited with code (0: success) after printing output.
inline service::ToolRun ToolExit(int code, std::string output = "") {
  service::ToolRun run{std::move(output), std::nullopt};
  if (code != 0) run.error = Error("exit status " + std::to_string(code));
  return run;
}

class ScriptedServiceHost : public service::SystemServiceHost {
 public:
  using Script = std::function<service::ToolRun(const std::vector<std::string>& args)>;

  bool macOS = false;
  bool isLinux = false;
  // Answers each run; unset, every run succeeds silently.
  Script launchctl;
  Script systemctl;
  // Variables that read differently from the process environment.
  std::map<std::string, std::string, std::less<>> env;

  // Every run in order, its arguments joined by blanks.
  std::vector<std::string> launchctlCalls;
  std::vector<std::string> systemctlCalls;
  // The pauses asked for, in order.
  std::vector<Duration> sleeps;

  bool IsMacOS() const override { return macOS; }
  bool IsLinux() const override { return isLinux; }
  std::string Getenv(std::string_view name) const override {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return service::SystemServiceHost::Getenv(name);
  }
  service::ToolRun RunLaunchctl(const Context&, const std::vector<std::string>& args) override {
    launchctlCalls.push_back(Joined(args));
    return launchctl ? launchctl(args) : ToolExit(0);
  }
  service::ToolRun RunSystemctl(const Context&, const std::vector<std::string>& args) override {
    systemctlCalls.push_back(Joined(args));
    return systemctl ? systemctl(args) : ToolExit(0);
  }
  void Sleep(Duration d) override { sleeps.push_back(d); }

 private:
  static std::string Joined(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    return line;
  }
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_SCRIPTED_SERVICE_HOST_H_
