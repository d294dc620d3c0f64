/*
 * Supplies the default tmux controller used to kill sessions.
 */
#include "service/uninstall_host.h"

namespace vantle::service {

std::unique_ptr<bus::TmuxController> defaultUninstallTmuxController() {
  return std::make_unique<bus::ExecTmuxController>();
}

}  // namespace vantle::service
