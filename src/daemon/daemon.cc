/*
 * Builds the daemon record from its options and runs its background threads. The constructor
 * applies defaults and gives each part references to the parts it uses; sessionOptions moves the
 * session part's share of the options out. newDaemonRecord then gives the cloud and runtime parts
 * a keep-alive that locks a weak pointer to the finished record. DaemonThread shares a state block
 * (thread ID and done flag, guarded by a mutex and condition variable) between a detached thread
 * and its owner, so Close can wait for the body to finish.
 */
#include "daemon/daemon.h"

#include <unistd.h>

#include <utility>

#include "base/detached_thread.h"

namespace vantle::bus {

namespace {

// Tmux and VantleExecutablePath are moved out, so options holds neither of them after this call.
SessionPartOptions sessionOptions(DaemonOptions& options) {
  SessionPartOptions out;
  out.Tmux = std::move(options.Tmux);
  out.TmuxPollInterval = options.TmuxPollInterval;
  out.TmuxSubmitDelay = options.TmuxSubmitDelay;
  out.VantleExecutablePath = std::move(options.VantleExecutablePath);
  out.DailyResetInterval = options.DailyResetInterval;
  out.DailyResetDeadline = options.DailyResetDeadline;
  return out;
}

}  // namespace

// Members are initialised in declaration order, so now is set before startedAt reads it. The
// session part binds a reference to cloud, which is only constructed on the next line.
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
      sessions(paths, *now, diagnostics, messages, profiles, cloud, sessionOptions(options)),
      cloud(paths, *now, diagnostics, messages, profiles, sessions,
            std::move(options.NotificationClient), options.NotificationPollersEnabled),
      runtimes(paths, *now, diagnostics, messages, profiles, sessions, cloud) {}

Status DaemonThread::Start(std::move_only_function<void()> body) {
  // The state is shared, so it outlives whichever of the thread or this object ends first.
  auto state = std::make_shared<State>();
  state_ = state;
  Status started = StartDetachedThread([state, body = std::move(body)]() mutable {
    {
      std::lock_guard<std::mutex> lock(state->mu);
      // The ID is recorded before the body runs, so a WaitUnlessSelf called from inside the body
      // returns instead of waiting on itself forever.
      state->id = std::this_thread::get_id();
    }
    body();
    body = nullptr;  // what the body held goes before a waiter is released
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->done = true;
    }
    state->cv.notify_all();
  });
  // After a failed start no state is left, and WaitUnlessSelf returns at once.
  if (!started) state_.reset();
  return started;
}

void DaemonThread::WaitUnlessSelf() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->id == std::this_thread::get_id()) return;
  state_->cv.wait(lock, [this] { return state_->done; });
}

std::shared_ptr<Daemon> newDaemonRecord(DaemonOptions options) {
  std::shared_ptr<Daemon> d = std::make_shared<Daemon>(std::move(options));
  // Background cloud and runtime work keeps the record alive while it runs;
  // the record's owner exists only now that it is built.
  std::weak_ptr<Daemon> weak = d;
  d->cloud.setKeepAlive([weak]() -> std::shared_ptr<const void> { return weak.lock(); });
  d->runtimes.setKeepAlive([weak]() -> std::shared_ptr<const void> { return weak.lock(); });
  return d;
}

}  // namespace vantle::bus
