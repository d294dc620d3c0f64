// The daemon's tmux timings: the pause between typing into a pane and pressing
// Enter, and the pane poll intervals of transient runtimes.
#ifndef VANTLE_SESSION_TMUX_TIMINGS_H_
#define VANTLE_SESSION_TMUX_TIMINGS_H_

#include <string_view>

#include "base/duration.h"

namespace vantle::bus {

// The default submit delay from VANTLE_TMUX_SUBMIT_DELAY: unset, empty,
// unparseable or negative gives 750 ms; 0 to 5 s as given; above 5 s gives 5 s.
Duration DefaultTmuxSubmitDelay();
// The same rule applied to an explicit environment value (for tests and callers
// that already read it).
Duration DefaultTmuxSubmitDelayFrom(std::string_view env_value);
// The stored delay: negative gives 0, zero gives DefaultTmuxSubmitDelay(),
// then capped at 5 s.
Duration normalizeTmuxSubmitDelay(Duration d);

// VANTLE_TMUX_POLL_INTERVAL when it parses as a positive duration, limited to
// 250 ms..60 s, else 1 s.
Duration DefaultTmuxPollInterval();
Duration DefaultTmuxPollIntervalFrom(std::string_view env_value);
// 0 or less takes DefaultTmuxPollInterval(); then clamped to 250 ms..60 s.
Duration normalizeTmuxPollInterval(Duration d);
// Five times the normalised poll interval, clamped to 5 s..60 s.
Duration normalizeTmuxPollSlowInterval(Duration d);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_TMUX_TIMINGS_H_
