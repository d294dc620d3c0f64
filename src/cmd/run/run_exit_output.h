// What `vantle run` shows after a transient runtime has ended: the last lines
// of its output log (the newest bytes of the pane's output, kept by `vantle
// __runtime-tail`), read once the tail has settled; then the log is deleted.
// Never fails: a missing or unreadable log prints nothing.
#ifndef VANTLE_CMD_RUN_RUN_EXIT_OUTPUT_H_
#define VANTLE_CMD_RUN_RUN_EXIT_OUTPUT_H_

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "base/duration.h"

namespace vantle::cmd {

// The most bytes read from the end of the log.
inline constexpr size_t kRuntimeExitOutputBytes = 65536;

// The time source of the wait: its clock and its pause.
struct runtimeExitOutputTiming {
  const Clock& clock;
  std::function<void(Duration)> sleep;
};

// Prints the end of a finished runtime's output to out and removes the log
// (a failed removal is ignored): the text waitRuntimeExitOutputTail gives, cut
// after every line feed into pieces that keep it (a final line feed leaves a
// last empty piece), only the last 80 pieces kept; an empty text prints
// nothing, any other is preceded by a line feed unless it begins with one and
// followed by one unless it ends with one. An empty path does nothing.
void printRuntimeExitOutput(std::ostream& out, const std::string& logPath);
void printRuntimeExitOutput(std::ostream& out, const std::string& logPath,
                            const runtimeExitOutputTiming& timing);

// Reads the log (at most 65536 bytes from its end) at once, and again after
// each 25 ms pause for as long as a read finished less than 500 ms after the
// wait began; the bytes of the latest read that found the file.
std::string waitRuntimeExitOutputTail(const std::string& logPath,
                                      const runtimeExitOutputTiming& timing);

// What one read of the log gave.
struct runtimeExitOutputRead {
  std::string bytes;
  bool found = false;
};

// The log's bytes: a missing file gives nothing, not found; another failure
// to open, examine, position in or read it gives nothing, found. A file of at
// most limit bytes is read whole; of a longer one the last limit bytes, less
// everything up to the first line feed when another byte follows it (the
// partial first line).
runtimeExitOutputRead readRuntimeExitOutputTail(const std::string& logPath, size_t limit);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_EXIT_OUTPUT_H_
