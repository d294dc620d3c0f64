// The test binary catches SIGPIPE as the vantle entry does: a write to a
// closed pipe (a tmux load-buffer whose tmux has gone, say) then fails with
// EPIPE instead of ending the whole test run. A handler rather than SIG_IGN,
// so programs the tests start get the default disposition back.
#include <csignal>
#include <cstring>

namespace vantle::testing {
namespace {

void ignoreSignal(int) {}

struct SIGPIPEHandler {
  SIGPIPEHandler() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
  }
};

const SIGPIPEHandler installed;

}  // namespace
}  // namespace vantle::testing
