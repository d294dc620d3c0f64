// What `vantle uninstall` takes from the process it runs in: the service
// manager and socket holders, the child commands and PATH lookups, the tmux
// controller that kills sessions, the owner identity, whether standard input
// is a terminal, and Claude Code's configuration directory. Each outside
// effect is a replaceable value here, so a test swaps only what it scripts.
#ifndef VANTLE_SERVICE_UNINSTALL_HOST_H_
#define VANTLE_SERVICE_UNINSTALL_HOST_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "home/paths.h"
#include "proto/protocol.h"
#include "service/child_command.h"
#include "service/service_host.h"
#include "service/uninstall_prompt.h"
#include "session/tmux_controller.h"
#include "sync/sync_http.h"

namespace vantle::service {

// The tmux controller uninstall kills sessions through (only KillSession is
// used), made once per run.
using newUninstallTmuxControllerFunc = std::function<std::unique_ptr<bus::TmuxController>()>;
// The owner identity for sessions.stop, or why there is none (a managed
// session's environment, an unreadable owner.cap).
using uninstallOwnerAuthFunc = std::function<Result<bus::SocketAuth>(const bus::Paths& paths)>;

// The default controller: ExecTmuxController with its default binary.
std::unique_ptr<bus::TmuxController> defaultUninstallTmuxController();

struct uninstallHost {
  // The service manager (busUninstall) and the socket holders
  // (reclaimDaemonSocket); must be set and outlive the run.
  ServiceHost* service = nullptr;
  // npm and claude, and their PATH lookups.
  uninstallCommands commands;
  newUninstallTmuxControllerFunc newUninstallTmuxController = defaultUninstallTmuxController;
  // Must be set by the caller: the identity rules belong to the command line.
  uninstallOwnerAuthFunc ownerAuth;
  // Whether the prompt can be shown.
  std::function<bool()> stdinIsInteractive = stdinIsCharacterDevice;
  // The value of CLAUDE_CONFIG_DIR ("" when unset).
  std::string claudeConfigDir;
  // The client of the sync logout's revoke; none: the logout makes its own.
  std::shared_ptr<const sync::SyncHTTPClient> syncHTTPClient;
};

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_UNINSTALL_HOST_H_
