// The daemon's structured log: one compact JSON object per line in
// logs/vantled.jsonl, with the keys component, data, level, msg and ts, and
// the log file that rolls over to vantled.jsonl.1 by size.
#ifndef VANTLE_HOME_LOG_H_
#define VANTLE_HOME_LOG_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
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
  // The next line goes to another file: how the last one ended no longer
  // matters.
  void Restart() { torn_ = false; }

 private:
  WriteCall write_;
  bool torn_ = false;
};

// The size a log file may reach before its lines go on in a new file: 10 MiB.
inline constexpr std::int64_t kLogRolloverBytes = 10 * 1024 * 1024;

// How a RollingLogFile says that its file could not be rolled over: a warn
// line "log.rollover_failed" of the log's five-key shape with this component
// and the clock's time, and a line of text on textFd (standard error).
struct LogRolloverNotice {
  std::string component = "vantlebus";
  const Clock* clock = nullptr;  // null: the system clock; else outlives the file
  int textFd = 2;                // standard error
};

// A JSON-lines log file that several writers append to, each through its own
// RollingLogFile, in this process or another. A line that would take the file
// past rolloverBytes first renames it to "<path>.1" (replacing an older file
// or link there, never a folder) and goes on in a new file at path, created
// 0600; a line alone in an empty file is written whatever its size. When that
// rename fails (a folder at "<path>.1", say), the file is emptied instead, so
// that the log stays bounded, and the first such failure of this writer is
// told (LogRolloverNotice) in the emptied file, before the line, and on
// standard error. Every line is one write call made under an exclusive lock
// on the file it goes to, into the file path names at that moment (a writer
// still holding a file another writer moved away follows to the new one), so
// lines are neither split, repeated nor left behind in a moved file. A write
// that fails is ignored, as LogLineAppender does. Not safe for concurrent
// use: each writer calls it under its own lock.
class RollingLogFile : public LogWriter {
 public:
  // Opens path for appending, created 0600 when missing (an existing file
  // keeps its mode); a symbolic link there is refused ("log file must not be
  // a symlink: PATH"), other failures are the open's errno error.
  static Result<std::unique_ptr<RollingLogFile>> Open(
      std::string path, std::int64_t rolloverBytes = kLogRolloverBytes,
      LogRolloverNotice notice = {});
  // Appends one whole line (line feed included), rolling the file over first
  // when it would pass the limit. After Close it does nothing.
  void Write(std::string_view line) override;
  // Closes the file held (on Linux the descriptor goes even when close
  // reports an error).
  Status Close();

 private:
  RollingLogFile(UniqueFd fd, std::string path, std::int64_t rolloverBytes,
                 LogRolloverNotice notice);
  // Locks the file that path names now, after rolling it over when a line of
  // lineSize bytes would take it past the limit; false when no lock could be
  // had (the line then goes to the file held, unlocked).
  bool lockCurrentFile(std::size_t lineSize);
  // The rename to "<path>.1" failed with renameErrno: empties the file held
  // (locked, and the one path names) and tells so the first time.
  void startAfresh(int renameErrno);

  UniqueFd fd_;
  std::string path_;
  std::int64_t rolloverBytes_;
  LogRolloverNotice notice_;
  bool rolloverFailureTold_ = false;
  LogLineAppender appender_;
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
  friend Result<std::unique_ptr<structuredLogger>> newStructuredLogger(LogWriter*, const Clock*,
                                                                       const Paths&, std::int64_t);
  // writer must stay valid while the logger lives; closer, when set, is the
  // file the logger opened and writer points to it.
  structuredLogger(LogWriter* writer, std::unique_ptr<RollingLogFile> closer, const Clock* clock);

  Mutex mu_;  // held only while one finished line is written (the file
              // rolled over first when it must), and by close
  LogWriter* const writer_ PT_GUARDED_BY(mu_);  // the destination
  std::unique_ptr<RollingLogFile> closer_ GUARDED_BY(mu_);
  const Clock* now_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The logger of the daemon. With writer given, lines go there and nothing is
// created on disk; otherwise logs/ is created (and set) 0700 and vantled.jsonl
// opened as a RollingLogFile that rolls over past rolloverBytes. clock null
// means the system clock; a given clock must outlive the logger.
Result<std::unique_ptr<structuredLogger>> newStructuredLogger(
    LogWriter* writer, const Clock* clock, const Paths& paths,
    std::int64_t rolloverBytes = kLogRolloverBytes);

}  // namespace vantle::bus

#endif  // VANTLE_HOME_LOG_H_
