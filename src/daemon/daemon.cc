#include "daemon/daemon.h"

#include <unistd.h>

namespace vantle::bus {

namespace {

SessionPartOptions sessionOptions(DaemonOptions& options) {
  SessionPartOptions out;
  out.Tmux = std::move(options.Tmux);
  out.TmuxPollInterval = options.TmuxPollInterval;
  out.TmuxSubmitDelay = options.TmuxSubmitDelay;
  out.VantleExecutablePath = std::move(options.VantleExecutablePath);
  out.DailyResetInterval = options.DailyResetInterval;
  return out;
}

}  // namespace

Daemon::Daemon(DaemonOptions options)
    : paths(std::move(options.Paths)),
      version(options.Version.empty() ? "dev" : std::move(options.Version)),
      expectedUID(options.ExpectedUID.value_or(static_cast<uint32_t>(geteuid()))),
      pid(static_cast<int>(getpid())),
      now(options.Now ? std::move(options.Now) : std::make_shared<SystemClock>()),
      peerCredentialFunc(options.PeerCredentialFunc ? std::move(options.PeerCredentialFunc)
                                                    : PeerCredentialFunc(PeerCredentialFor)),
      startedAt(now->Now()),
      profiles(std::move(options.KestruneHome), std::move(options.DefaultBaseURL)),
      sessions(paths, *now, diagnostics, messages, profiles, sessionOptions(options)),
      cloud(paths, diagnostics, messages, profiles, std::move(options.NotificationClient),
            options.NotificationPollersEnabled) {}

std::shared_ptr<Daemon> newDaemonRecord(DaemonOptions options) {
  return std::make_shared<Daemon>(std::move(options));
}

}  // namespace vantle::bus
