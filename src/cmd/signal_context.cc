#include "cmd/signal_context.h"

#include <pthread.h>

#include <ctime>

namespace vantle::cmd {

SignalContext::SignalContext(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  waiter_ = std::thread([this] { waitLoop(); });
}

void SignalContext::waitLoop() {
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (stopping_.load()) return;
    int none = 0;
    if (received_.compare_exchange_strong(none, sig)) cancel_();
  }
}

SignalContext::~SignalContext() {
  stopping_.store(true);
  // Wake the waiter with a signal aimed at its own thread; it sees the flag.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
  // Discard whatever arrived meanwhile so that unblocking cannot deliver it.
  const struct timespec zero {};
  while (sigtimedwait(&set_, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  cancel_();
}

}  // namespace vantle::cmd
