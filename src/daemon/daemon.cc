#include "daemon/daemon.h"

#include <unistd.h>

#include "session/managed_sessions.h"
#include "session/tmux_timings.h"

namespace vantle::bus {

std::shared_ptr<Daemon> newDaemonRecord(DaemonOptions options) {
  auto d = std::make_shared<Daemon>();
  d->paths = std::move(options.Paths);
  d->version = options.Version.empty() ? "dev" : std::move(options.Version);
  d->expectedUID = options.ExpectedUID.value_or(static_cast<uint32_t>(geteuid()));
  d->pid = static_cast<int>(getpid());
  d->peerCredentialFunc =
      options.PeerCredentialFunc ? std::move(options.PeerCredentialFunc) : PeerCredentialFunc(PeerCredentialFor);
  d->notificationClient = std::move(options.NotificationClient);
  d->notificationPollersEnabled = options.NotificationPollersEnabled;
  d->tmux = options.Tmux ? std::move(options.Tmux) : std::make_shared<ExecTmuxController>("tmux");
  d->tmuxPollInterval = normalizeTmuxPollInterval(options.TmuxPollInterval);
  d->tmuxPollSlowInterval = normalizeTmuxPollSlowInterval(options.TmuxPollInterval);
  d->tmuxSubmitDelay = normalizeTmuxSubmitDelay(options.TmuxSubmitDelay);
  d->vantleExecutablePath = std::move(options.VantleExecutablePath);
  d->verifySessionCapability = VerifySessionCapability;
  d->now = options.Now ? std::move(options.Now) : std::make_shared<SystemClock>();
  d->startedAt = d->now->Now();
  d->kestruneHome = std::move(options.KestruneHome);
  d->defaultBaseURL = std::move(options.DefaultBaseURL);
  return d;
}

Status waitForTmuxSubmitSettle(Daemon& d, const Context& ctx) {
  if (d.tmuxSubmitDelay > Duration::zero()) {
    if (!ctx.WaitFor(d.tmuxSubmitDelay)) return Ok();
  }
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  return Ok();
}

}  // namespace vantle::bus
