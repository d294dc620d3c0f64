// The one pause of the daemon that a context can cut short.
#ifndef VANTLE_BASE_SLEEP_CONTEXT_H_
#define VANTLE_BASE_SLEEP_CONTEXT_H_

#include <chrono>

#include "base/context.h"

namespace vantle {

// Waits d; true when all of it passed, false when ctx ended first (whether
// cancelled or past its deadline). With d of zero or less it returns at once:
// true for a live context, false for an ended one. Nothing is left running.
bool sleepWithContext(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace vantle

#endif  // VANTLE_BASE_SLEEP_CONTEXT_H_
