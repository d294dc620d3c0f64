/*
 * Gathers the setup attempt id, the profile's base URL and an optional bot slug from the run
 * options, the command's environment and the stored profile state. It then hands one
 * runtime-started event to the caller's sender. Each missing or rejected piece makes it return
 * quietly before any HTTP client is built.
 */
#include "cmd/run/run_telemetry.h"

#include <string>

#include "base/build_settings.h"
#include "base/context.h"
#include "base/unicode_space.h"
#include "cmd/identity.h"
#include "home/profile_state.h"
#include "kestrune/kestrune_http_client.h"
#include "net/network_settings.h"

namespace vantle::cmd {

void emitKestruneLocalRuntimeStarted(const Environment& env,
                                     const bus::KestruneSetupTelemetrySender& send,
                                     const bus::Paths& paths, const runtimeRunOptions& options) {
  // A null sender means telemetry is off, and checking it first skips the profile load and the
  // client setup.
  if (!send) return;
  std::string attempt = options.SetupAttemptID;
  // The flag wins: the environment is read only when options.SetupAttemptID is empty, so a
  // malformed flag value ends the call and is not replaced by the environment's.
  if (attempt.empty()) attempt = std::string(TrimUnicodeSpace(env.Get(kEnvKestruneSetupAttemptID)));
  if (attempt.empty() || !isSetupAttemptID(attempt) || options.Profile.empty()) return;

  bus::ProfileLoadResult load = bus::LoadProfileState(
      {.Paths = paths, .KestruneHome = persistedCLIKestruneHome("", paths), .DefaultBaseURL = ""});
  auto profile = load.State.AgentProfiles.find(options.Profile);
  if (profile == load.State.AgentProfiles.end()) return;
  const std::string baseURL(TrimUnicodeSpace(profile->second.BaseURL));
  if (baseURL.empty()) return;
  std::string botSlug;
  // With no bot of this handle botSlug stays empty and still goes into the data; the tests expect
  // bot_slug absent from what the service receives for such a profile.
  for (const auto& [name, bot] : load.State.BotRegistry) {
    if (bot.Handle == options.Profile) {
      botSlug = name;
      break;
    }
  }

  NetworkSettings network = DefaultNetworkSettings();
  // Copying env into the lambda makes the client take proxy variables from the command's
  // environment.
  network.Environment = [env](std::string_view name) { return env.Get(name); };
  std::shared_ptr<const bus::KestruneHTTPClient> client =
      bus::newKestruneHTTPClient(bus::kKestruneTelemetryClientLimit, std::move(network));
  // The shared_ptr keeps the client alive until this function returns, which is after send
  // returns; send gets only the raw pointer.
  send(Context::Background(), client.get(), baseURL, bus::kKestruneLocalRuntimeStarted,
       {{"setup_attempt_id", attempt},
        {"bot_slug", botSlug},
        {"runtime", options.Runtime},
        {"cli_version", std::string(kProgramVersion)}});
}

}  // namespace vantle::cmd
