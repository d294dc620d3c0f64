// A run context that the first SIGINT or SIGTERM cancels, for the long-running
// daemon command.
#ifndef VANTLE_CMD_SIGNAL_CONTEXT_H_
#define VANTLE_CMD_SIGNAL_CONTEXT_H_

#include <atomic>
#include <csignal>
#include <thread>

#include "base/context.h"

namespace vantle::cmd {

// While it lives, SIGINT and SIGTERM are blocked in the thread that built it
// (and in every thread started from it afterwards) and taken by one waiting
// thread with sigwait: the first one cancels context(); later ones are
// swallowed, so they cannot kill the process while it shuts down. Build it
// before any other thread of the command starts. Destroying it stops the
// waiting thread, discards signals still pending and restores the caller's
// signal mask. Children started meanwhile inherit the blocked mask unless
// their launcher resets it.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // The run context: ends with the parent or at the first signal.
  const Context& context() const { return ctx_; }
  // The first signal taken (SIGINT or SIGTERM), 0 when none came.
  int received() const { return received_.load(); }

 private:
  void waitLoop();

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::thread waiter_;
};

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_SIGNAL_CONTEXT_H_
