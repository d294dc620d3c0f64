// Measures local delivery into a live managed session: messages.send through
// the daemon's socket to a bot whose session is alive and idle, timed until
// the reply, which comes only after the nudge line was typed into the pane and
// Enter pressed. Every send finds the session idle (the stand-in runtime never
// receives a message), so each one nudges the head of the queue again.
//
// Runs with submit delays of 0 and 750 ms, on homes with 0, 1,000 and 10,000
// dead session records of the bot (the ensure step reads every record of the
// sessions directory on every send). Floor, measured in the same run: the
// number of tmux commands one send issues (counted by a controller wrapped
// around the real one) times the median round trip of a bare
// `tmux -L <server> display-message -p` against the session's server, plus
// the submit delay.
//
// The daemon runs inside this process with the real tmux; the pane runs the
// built vantle's session-exec and a stand-in runtime (a shell script named
// claude in HOME/.local/bin, HOME a scratch directory). It prints its figures
// and checks nothing.
//
// Usage: vantle_session_nudge_bench [sends]   (default 40 per configuration).
// The temporary homes live under VANTLE_BENCH_TMPDIR, else the build tree.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/safe_env.h"
#include "bench/bench_daemon.h"
#include "bench/bench_util.h"
#include "daemon/daemon_start.h"
#include "session/session_records.h"
#include "session/tmux_controller.h"

namespace vantle::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The real controller, counting every tmux command it is asked for.
class CountingTmux : public bus::TmuxController {
 public:
  std::atomic<long> calls{0};
  Result<std::string> CapturePane(const Context& c, const std::string& t, int n) override {
    ++calls;
    return real_.CapturePane(c, t, n);
  }
  Result<bool> HasSession(const Context& c, const std::string& s) override {
    ++calls;
    return real_.HasSession(c, s);
  }
  Status KillSession(const Context& c, const std::string& s) override {
    ++calls;
    return real_.KillSession(c, s);
  }
  Status NewSession(const Context& c, const bus::TmuxNewSessionOptions& o) override {
    ++calls;
    return real_.NewSession(c, o);
  }
  Result<bool> PaneBelongsToSession(const Context& c, const std::string& s, const std::string& t) override {
    ++calls;
    return real_.PaneBelongsToSession(c, s, t);
  }
  Result<std::string> PaneCurrentCommand(const Context& c, const std::string& t) override {
    ++calls;
    return real_.PaneCurrentCommand(c, t);
  }
  Result<std::string> PaneTarget(const Context& c, const std::string& s) override {
    ++calls;
    return real_.PaneTarget(c, s);
  }
  Result<std::optional<std::string>> SessionEnvironment(const Context& c, const std::string& s,
                                                        const std::string& n) override {
    ++calls;
    return real_.SessionEnvironment(c, s, n);
  }
  Status PasteText(const Context& c, const std::string& t, const std::string& x) override {
    ++calls;
    return real_.PasteText(c, t, x);
  }
  Status SendEnter(const Context& c, const std::string& t) override {
    ++calls;
    return real_.SendEnter(c, t);
  }
  Status SendLiteral(const Context& c, const std::string& t, const std::string& x) override {
    ++calls;
    return real_.SendLiteral(c, t, x);
  }

 private:
  bus::ExecTmuxController real_;
};

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path);
  out << text;
  out.close();
  return out && ::chmod(path.c_str(), mode) == 0;
}

// Runs tmux against the private server name; true on exit status 0.
bool runTmux(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-L", name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<CapturedProcess> ran = RunCaptured(ctx, "/usr/bin/tmux", argv, safeProcessEnv(ProcessEnviron()),
                                            std::nullopt, CaptureOutput::kCombined);
  cancel();
  return ran && ran->exitCode == 0;
}

struct RunFigures {
  double sendMedianMs = 0, sendP99Ms = 0, tmuxCallsPerSend = 0, roundTripMs = 0, floorMs = 0;
  bool ok = false;
};

RunFigures runOnce(int deadRecords, bool withDelay, int sends) {
  RunFigures figures;
  const std::string root = makeBenchDir("session-nudge");
  if (root.empty()) return figures;
  const std::string vantleHome = root + "/h";
  const std::string user = root + "/user";
  const std::string kestrune = root + "/kestrune";
  for (const std::string& dir : {vantleHome, vantleHome + "/agents", user, user + "/.local",
                                 user + "/.local/bin", kestrune}) {
    ::mkdir(dir.c_str(), 0700);
  }
  ::setenv("HOME", user.c_str(), 1);
  // The stand-in runtime reads the lines typed into its pane and forgets them.
  if (!writeFile(user + "/.local/bin/claude", "#!/bin/sh\nwhile IFS= read -r line; do :; done\n", 0755)) {
    return figures;
  }
  if (!writeProfile(vantleHome, "team.alpha") || !writeProfile(vantleHome, "acme.sender")) return figures;
  if (!writeFile(kestrune + "/registry.json",
                 R"({"bots":[{"name":"scribe","handle":"team.alpha","credential_profile":")" + vantleHome +
                     R"(/agents/team.alpha.json","managed_session":{"enabled":true,"runtime":"claude"}}]})",
                 0600)) {
    return figures;
  }
  Result<bus::Paths> paths = bus::ResolvePaths(vantleHome);
  if (!paths || !bus::EnsureBaseDirs(*paths)) return figures;
  for (int i = 0; i < deadRecords; ++i) {
    Result<bus::SessionRecord> dead = bus::RegisterSession(
        *paths, {.Profile = "team.alpha", .BotName = "scribe", .ScopeType = "profile", .ScopeID = "team.alpha",
                 .State = "dead"});
    if (!dead) {
      std::fprintf(stderr, "register: %s\n", dead.error().message().c_str());
      return figures;
    }
  }

  auto tmux = std::make_shared<CountingTmux>();
  bus::DaemonOptions options;
  options.Paths = *paths;
  options.KestruneHome = kestrune;
  options.Tmux = tmux;
  options.TmuxSubmitDelay = withDelay ? std::chrono::milliseconds(750) : std::chrono::milliseconds(-1);
  options.VantleExecutablePath = []() -> Result<std::string> { return std::string(VANTLE_BENCH_VANTLE); };
  Result<std::shared_ptr<bus::Daemon>> daemon = bus::StartDaemon(Context::Background(), std::move(options));
  if (!daemon) {
    std::fprintf(stderr, "daemon: %s\n", daemon.error().message().c_str());
    return figures;
  }
  OwnerClient owner(*paths, readOwnerToken(paths->OwnerCapability));
  SortedJSON start = SortedJSON::object();
  start["bot"] = "scribe";
  std::optional<bus::SocketResponse> started = owner.call("sessions.start", start, "team.alpha");
  std::string serverName;
  if (started) {
    serverName = (*started->Result)["session"]["session_name"].get<std::string>();
    SortedJSON send = SortedJSON::parse(
        R"({"to":["team.alpha"],"body":{"format":"markdown","content":"please look"}})");
    std::vector<double> ms;
    bool failed = false;
    const long before = tmux->calls.load();
    for (int i = 0; i < sends && !failed; ++i) {
      const auto t0 = Clock::now();
      std::optional<bus::SocketResponse> sent = owner.call("messages.send", send, "acme.sender");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      failed = !sent || sent->Result->contains("dispatch_errors");
      if (sent && sent->Result->contains("dispatch_errors")) {
        std::fprintf(stderr, "dispatch errors: %s\n", (*sent->Result)["dispatch_errors"].dump().c_str());
      }
    }
    if (!failed) {
      figures.tmuxCallsPerSend = double(tmux->calls.load() - before) / sends;
      figures.sendMedianMs = percentile(ms, 0.5);
      figures.sendP99Ms = percentile(ms, 0.99);
      std::vector<double> trips;
      for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        runTmux(serverName, {"display-message", "-p", "x"});
        trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      figures.roundTripMs = percentile(trips, 0.5);
      figures.floorMs = figures.tmuxCallsPerSend * figures.roundTripMs + (withDelay ? 750.0 : 0.0);
      figures.ok = true;
    }
  }
  (void)bus::Close(**daemon);
  // Every session the run recorded gets its server killed, a failed start's too.
  std::vector<std::string> servers;
  if (!serverName.empty()) servers.push_back(serverName);
  if (Result<std::vector<bus::SessionRecord>> records = bus::ListSessionRecords(*paths)) {
    for (const bus::SessionRecord& record : *records) {
      if (!record.SessionName.empty() && record.SessionName != serverName) servers.push_back(record.SessionName);
    }
  }
  for (const std::string& server : servers) {
    runTmux(server, {"kill-server"});
    ::unlink(("/tmp/tmux-" + std::to_string(::geteuid()) + "/" + server).c_str());
  }
  if (figures.ok) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  } else {
    std::fprintf(stderr, "kept for inspection: %s\n", root.c_str());
  }
  return figures;
}

}  // namespace
}  // namespace vantle::bench

int main(int argc, char** argv) {
  using namespace vantle::bench;
  const int sends = argc > 1 ? std::atoi(argv[1]) : 40;
  if (sends <= 0) {
    std::fprintf(stderr, "usage: vantle_session_nudge_bench [sends]\n");
    return 2;
  }
  std::printf("messages.send to a live idle session, %d sends per row (ms)\n", sends);
  std::printf("%-12s %-8s %10s %10s %12s %12s %10s\n", "dead_records", "delay", "send_p50", "send_p99",
              "tmux_calls", "tmux_trip", "floor");
  for (bool withDelay : {false, true}) {
    for (int dead : {0, 1000, 10000}) {
      RunFigures f = runOnce(dead, withDelay, withDelay ? std::max(sends / 4, 4) : sends);
      if (!f.ok) {
        std::printf("%-12d %-8s failed\n", dead, withDelay ? "750ms" : "0");
        continue;
      }
      std::printf("%-12d %-8s %10.2f %10.2f %12.1f %12.2f %10.2f\n", dead, withDelay ? "750ms" : "0",
                  f.sendMedianMs, f.sendP99Ms, f.tmuxCallsPerSend, f.roundTripMs, f.floorMs);
    }
  }
  return 0;
}
