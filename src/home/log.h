// The daemon's structured log: one compact JSON object per line in
// logs/vantled.jsonl, with the keys component, data, level, msg and ts.
#ifndef VANTLE_HOME_LOG_H_
#define VANTLE_HOME_LOG_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "home/paths.h"

namespace vantle::bus {

// A destination for log bytes. Write receives one whole line, line feed
// included, and is called under the logger's lock, so one at a time.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Writes bytes in one go; failures are the writer's own business.
  virtual void Write(std::string_view bytes) = 0;
};

// Appends whole lines to a file descriptor, one write call per line. A write
// that stops part-way (a full disk, say) leaves the file ending inside a line;
// the next line is then written behind a line feed, so that it starts a line
// of its own and stays valid JSON rather than merging with the torn tail. A
// write that fails before writing anything leaves the file as it was. Not
// safe for concurrent use: the logger calls it under its lock.
class LogLineAppender {
 public:
  // The write system call, or a stand-in with its contract.
  using WriteCall = std::function<ssize_t(int fd, const void* bytes, size_t count)>;

  // write null means ::write.
  explicit LogLineAppender(WriteCall write = nullptr);
  // Writes line (line feed included) to fd in one call, behind a line feed
  // when the last write left the file inside a line; failures are ignored.
  void Append(int fd, std::string_view line);
  // True when the last write stopped inside a line.
  bool torn() const { return torn_; }

 private:
  WriteCall write_;
  bool torn_ = false;
};

// Writes the daemon's log lines. Safe for concurrent use; lines never mix.
// After close every line is dropped.
class structuredLogger {
 public:
  ~structuredLogger();
  structuredLogger(const structuredLogger&) = delete;
  structuredLogger& operator=(const structuredLogger&) = delete;

  // Appends one line at level ("info" or "warn") for event msg with data (a
  // JSON object of strings, booleans and integers; null means no data).
  // Encoding happens outside the lock; errors are dropped silently.
  void write(std::string_view level, std::string_view msg, const SortedJSON& data = SortedJSON());
  // write at level "info".
  void info(std::string_view msg, const SortedJSON& data = SortedJSON());
  // write at level "warn".
  void warn(std::string_view msg, const SortedJSON& data = SortedJSON());
  // Closes the file the logger opened and returns that error (an injected
  // writer is left open, with no error). Later lines are dropped.
  Status close();

 private:
  class logFile;
  friend Result<std::unique_ptr<structuredLogger>> newStructuredLogger(LogWriter*, const Clock*,
                                                                       const Paths&);
  // writer must stay valid while the logger lives; closer, when set, is the
  // file the logger opened and writer points to it.
  structuredLogger(LogWriter* writer, std::unique_ptr<logFile> closer, const Clock* clock);

  std::mutex mu_;      // held only while one finished line is written, and by close
  LogWriter* writer_;  // the destination; written only under mu_
  std::unique_ptr<logFile> closer_;
  const Clock* now_;
  bool closed_ = false;  // guarded by mu_
};

// The logger of the daemon. With writer given, lines go there and nothing is
// created on disk; otherwise logs/ is created (and set) 0700 and vantled.jsonl
// opened for appending, created 0600. clock null means the system clock; a
// given clock must outlive the logger.
Result<std::unique_ptr<structuredLogger>> newStructuredLogger(LogWriter* writer, const Clock* clock,
                                                              const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_HOME_LOG_H_
