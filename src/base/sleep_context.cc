#include "base/sleep_context.h"

namespace vantle {

bool sleepWithContext(const Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
  // WaitFor answers whether the context ended; a wait that ran its full
  // length with the context still live is a completed sleep.
  return !ctx.WaitFor(d);
}

}  // namespace vantle
