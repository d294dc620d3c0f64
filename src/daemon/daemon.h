// The daemon record: one per Vantle home. Every socket handler, background task
// and the shutdown work through it. Lock order: the per-profile cloud-wait
// token, then sessionMu, then busMu, then profileMu (read); the store's own
// state is innermost and the log's lock is a leaf. busMu is never held across
// a notification API call or while typing into tmux. Functions whose names end
// in "Locked" expect the caller to hold the lock they name.
#ifndef VANTLE_DAEMON_DAEMON_H_
#define VANTLE_DAEMON_DAEMON_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/timer_queue.h"
#include "base/unique_fd.h"
#include "home/log.h"
#include "store/message.h"
#include "cloud/notification_client.h"
#include "home/paths.h"
#include "home/peer_credential.h"
#include "home/profile_state.h"
#include "home/session_record.h"
#include "store/store.h"
#include "session/tmux_controller.h"

namespace vantle::bus {

// The input of the daemon's start. A field left at its zero value takes the
// default named beside it.
struct DaemonOptions {
  bus::Paths Paths;                      // "" home: the default home
  std::string Version;                   // "dev"
  std::string KestruneHome;              // bus config's kestrune_home, else KESTRUNE_HOME
  std::string DefaultBaseURL;            // "": the profile loader's own default
  std::optional<uint32_t> ExpectedUID;   // the effective user id
  bus::PeerCredentialFunc PeerCredentialFunc;  // PeerCredentialFor
  std::shared_ptr<bus::NotificationClient> NotificationClient;  // none: no pollers
  bool NotificationPollersEnabled = false;
  std::shared_ptr<TmuxController> Tmux;  // ExecTmuxController{"tmux"}
  Duration TmuxPollInterval{0};          // normalizeTmuxPollInterval
  Duration TmuxSubmitDelay{0};           // normalizeTmuxSubmitDelay
  std::function<Result<std::string>()> VantleExecutablePath;  // unset: the running program
  bus::LogWriter* LogWriter = nullptr;   // none: the log opens its own file
  std::shared_ptr<const Clock> Now;      // the system clock
};

// A one-slot token per profile, taken around each cloud ingest.
struct CloudWaitToken {
  std::mutex mu;
  bool held = false;
};

// A background thread of the daemon that holds the record. Whatever is still
// joinable when the holder goes is detached: every such thread keeps the
// record alive, so the one running the destructor can only be that thread.
class DaemonThread {
 public:
  // Holds no thread.
  DaemonThread() = default;
  // Takes over a running thread.
  explicit DaemonThread(std::thread t) : thread_(std::move(t)) {}
  // Takes the thread of other, which is left empty.
  DaemonThread(DaemonThread&&) = default;
  // Detaches the thread held so far, then takes the one of other.
  DaemonThread& operator=(DaemonThread&& other) noexcept {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    return *this;
  }
  // Detaches a thread that was never joined.
  ~DaemonThread() {
    if (thread_.joinable()) thread_.detach();
  }
  // Waits for the thread to end; detaches it when called on the thread
  // itself. Nothing to do when no thread is held.
  void JoinUnlessSelf() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  std::thread thread_;
};

// Records owned by the notification pollers and the transient runtimes.
struct NotificationPoller;
struct TransientRuntime;

struct Daemon {
  bus::Paths paths;
  std::string version;
  uint32_t expectedUID = 0;
  int pid = 0;
  Time startedAt;
  UniqueFd listener;
  std::unique_ptr<Store> store;  // guarded by busMu
  bus::PeerCredentialFunc peerCredentialFunc;
  std::shared_ptr<NotificationClient> notificationClient;

  std::shared_mutex profileMu;  // guards profileState, profileErrors and kestruneHome
  ProfileState profileState;
  std::vector<ProfileReloadError> profileErrors;

  std::mutex busMu;      // the bus lock: the store and the claim-operation journal
  std::mutex sessionMu;  // the session lock: session records and tmux lifecycle work

  std::mutex cloudWaitMu;  // guards cloudWaitLocks
  std::map<std::string, std::shared_ptr<CloudWaitToken>> cloudWaitLocks;

  bool notificationPollersEnabled = false;
  std::mutex notificationPollerMu;  // guards notificationPollers and notificationPollersActive
  bool notificationPollersActive = false;
  std::map<std::string, std::shared_ptr<NotificationPoller>> notificationPollers;

  std::mutex transientRuntimeMu;  // guards the two runtime tables; never held across tmux calls
  std::map<std::string, std::shared_ptr<TransientRuntime>> transientRuntimes;
  std::map<std::string, std::string> transientRuntimeMainProfiles;

  std::shared_ptr<TmuxController> tmux;
  Duration tmuxPollInterval{0};
  Duration tmuxPollSlowInterval{0};
  Duration tmuxSubmitDelay{0};
  SessionNudgeLocks tmuxNudgeLocks;
  std::function<Status(const bus::Paths&, const SessionRecord&)> writeSessionRecord;
  std::function<Result<std::string>()> vantleExecutablePath;
  // Verifies a session caller's auth against its session record and capability
  // file (VerifySessionCapability unless replaced); authorisation and the
  // message authority rules both go through it.
  std::function<Result<SessionRecord>(const bus::Paths&, const SocketAuth&)> verifySessionCapability;
  std::shared_ptr<const Clock> now;

  std::vector<MessageDispatchError> startupDispatchErrors;
  std::string kestruneHome;  // written under profileMu
  std::string defaultBaseURL;
  // Closed at shutdown, never reset or replaced while the record lives:
  // watchdog callbacks on `timers` hold a plain pointer to it.
  std::unique_ptr<structuredLogger> logger;
  std::optional<struct stat> socketFileInfo;
  std::optional<struct stat> pidFileInfo;

  Context shutdownCtx = Context::Background();
  CancelFunc shutdownCancel;
  std::once_flag closeOnce;
  Status closeErr;

  // The accept loop and the daily reset loop of managed sessions, started at
  // the end of start-up and awaited by Close (the shutdown watcher runs
  // detached: it calls Close itself).
  DaemonThread acceptThread;
  DaemonThread dailyResetThread;

  // One thread serving the request diagnostics' one-shot timers. Declared
  // after `logger` so it is destroyed first: pending timers are dropped and a
  // running callback is waited for before the logger goes.
  TimerQueue timers;

  // The daemon's wall clock.
  Time Now() const { return now->Now(); }
};

// A daemon record filled from options: defaults applied and timings
// normalised; nothing is opened (no store, log, listener or files).
std::shared_ptr<Daemon> newDaemonRecord(DaemonOptions options);

// Waits the stored submit delay between typing into a pane and pressing Enter;
// returns the context's error when it ends first (none when it is still live).
Status waitForTmuxSubmitSettle(Daemon& d, const Context& ctx);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_DAEMON_H_
