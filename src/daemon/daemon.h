// The daemon record: one per Vantle home. Every socket handler, background task
// and the shutdown work through it. It is a composition of parts that each own
// their lock and the state that lock guards; a subsystem takes the parts it
// needs in its constructor, never the whole record, and the record's
// constructor is the one place that hands them over. The tiers run one way
// down: runtime uses session and cloud, session uses cloud, cloud reaches
// sessions only through the CloudSessions the session part implements, and
// library sync sits below them all.
//
// Lock order: the session lock (SessionPart), then the bus lock
// (MessagePart), then the profile lock (ProfilePart; taken for reading by
// requests, for writing by a reload); the store's own state is innermost. The
// poller lock (CloudPart), the runtime lock (RuntimePart) and the log's lock
// are leaves: nothing else is taken while one is held. The bus lock is never held
// across a notification API call or while typing into tmux. Functions whose
// names end in "Locked" expect the caller to hold the lock they name.
#ifndef VANTLE_DAEMON_DAEMON_H_
#define VANTLE_DAEMON_DAEMON_H_

#include <sys/stat.h>

#include <condition_variable>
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
#include "cloud/cloud_part.h"
#include "cloud/notification_client.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "core/profile_part.h"
#include "home/log.h"
#include "home/paths.h"
#include "home/peer_credential.h"
#include "runtime/runtime_part.h"
#include "session/session_part.h"
#include "session/tmux_controller.h"
#include "store/message.h"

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
  std::optional<Duration> DailyResetInterval;  // 60 s; 0 or less: no daily reset loop
  std::optional<Duration> DailyResetDeadline;  // 600 s from a daily reset request to its fallback
};

// A background thread of the daemon. The thread is created detached (never
// detached after it starts) and nobody joins it: Close waits instead for its
// body to have returned and released what it held.
class DaemonThread {
 public:
  // Holds no thread.
  DaemonThread() = default;
  DaemonThread(const DaemonThread&) = delete;
  DaemonThread& operator=(const DaemonThread&) = delete;

  // Runs body on a new detached thread; fails with the creation's error (body
  // is then destroyed here). Called once, before WaitUnlessSelf can run.
  Status Start(std::move_only_function<void()> body);
  // Waits until the body has returned and been destroyed; returns at once when
  // called on the thread itself or when no thread was started.
  void WaitUnlessSelf();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id id;  // set by the thread before its body runs
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

class Daemon {
 public:
  // A record filled from options: defaults applied and timings normalised;
  // nothing is opened (no store, log, listener or files).
  explicit Daemon(DaemonOptions options);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Fixed for the record's life.
  const bus::Paths paths;
  const std::string version;
  const uint32_t expectedUID;
  const int pid;
  const std::shared_ptr<const Clock> now;
  // How a connection's peer is identified (replaceable before the socket is served).
  bus::PeerCredentialFunc peerCredentialFunc;
  // Set once by start-up, before the socket is served.
  Time startedAt;
  std::vector<MessageDispatchError> startupDispatchErrors;

  // The parts, in the order they are built: each one holds references to the
  // ones above it, and the session part also to the cloud part built right
  // after it, which it calls only once the daemon serves (the cloud work
  // reaches sessions through the CloudSessions the session part implements).
  DiagnosticsPart diagnostics;
  MessagePart messages{diagnostics};
  ProfilePart profiles;
  SessionPart sessions;
  CloudPart cloud;
  RuntimePart runtimes;

  // Start-up and shutdown. The listener and file identities are set by
  // start-up before the accept loop runs and read by Close.
  UniqueFd listener;
  std::optional<struct stat> socketFileInfo;
  std::optional<struct stat> pidFileInfo;
  Context shutdownCtx = Context::Background();
  CancelFunc shutdownCancel;
  std::once_flag closeOnce;
  Status closeErr;  // written once, inside closeOnce

  // The accept loop and the daily reset loop of managed sessions, started at
  // the end of start-up and awaited by Close (the shutdown watcher is awaited
  // by nobody: it calls Close itself).
  DaemonThread acceptThread;
  DaemonThread dailyResetThread;

  // The daemon's wall clock.
  Time Now() const { return now->Now(); }
};

// A daemon record filled from options, shared by the threads that use it;
// the keep-alive handle of the cloud and runtime parts is the record itself.
std::shared_ptr<Daemon> newDaemonRecord(DaemonOptions options);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_DAEMON_H_
