// The daemon's diagnostics part: the log writer and the timer thread that runs
// the request watchdogs. Every other part takes it by reference to time its
// lock waits and stages.
#ifndef VANTLE_CORE_DIAGNOSTICS_PART_H_
#define VANTLE_CORE_DIAGNOSTICS_PART_H_

#include <memory>

#include "base/timer_queue.h"
#include "home/log.h"

namespace vantle::bus {

class DiagnosticsPart {
 public:
  DiagnosticsPart() = default;
  DiagnosticsPart(const DiagnosticsPart&) = delete;
  DiagnosticsPart& operator=(const DiagnosticsPart&) = delete;

  // The log, or null when the daemon writes none. Set once during start-up,
  // before any request or background task runs; closed at shutdown but never
  // reset or replaced while the part lives, since watchdog callbacks on the
  // timer thread hold a plain pointer to it. The log has its own (leaf) lock.
  structuredLogger* logger() const { return logger_.get(); }
  // Installs the log opened at start-up (before any thread uses this part).
  void setLogger(std::unique_ptr<structuredLogger> logger) { logger_ = std::move(logger); }

  // The one thread that serves the watchdogs' one-shot timers.
  TimerQueue& timers() { return timers_; }

 private:
  std::unique_ptr<structuredLogger> logger_;
  // Declared after logger_ so it is destroyed first: pending timers are
  // dropped and a running callback is waited for before the log goes.
  TimerQueue timers_;
};

}  // namespace vantle::bus

#endif  // VANTLE_CORE_DIAGNOSTICS_PART_H_
