// The output tail of a transient runtime: the newest bytes of everything its
// pane prints, kept in the runtime's output log. The log is replaced whole
// (through a temporary file and a rename) after every read that returned data,
// so a reader sees either no file or one complete version. Runs in the
// `vantle __runtime-tail` process that tmux feeds the pane's output to; one
// thread, no locks.
#ifndef VANTLE_RUNTIME_RUNTIME_OUTPUT_TAIL_H_
#define VANTLE_RUNTIME_RUNTIME_OUTPUT_TAIL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::bus {

// The most bytes one read of the input asks for.
inline constexpr size_t kRuntimeOutputTailReadSize = 32768;
// The prefix of the temporary file each log version is written to first.
inline constexpr std::string_view kRuntimeOutputTailTempPrefix = ".runtime-tail-";

// The stream the tail reads.
class RuntimeOutputSource {
 public:
  virtual ~RuntimeOutputSource() = default;
  // Reads at most size bytes into buf: how many were read, 0 at the end of
  // the input, or the read's error.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

// A source reading a descriptor (standard input for the command); an
// interrupted read is retried. The descriptor is borrowed.
class FdRuntimeOutputSource : public RuntimeOutputSource {
 public:
  explicit FdRuntimeOutputSource(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  int fd_;
};

// Where the bytes go after they were read.
class RuntimeOutputSink {
 public:
  virtual ~RuntimeOutputSink() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// A sink that drops everything and never fails (the command's).
class DiscardRuntimeOutputSink : public RuntimeOutputSink {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

// Adds piece to tail and keeps only the last limit bytes of the result.
void appendBoundedTail(std::string& tail, std::string_view piece, size_t limit);

// Replaces the file at logPath with exactly bytes, mode 0600 whatever the
// umask: the directory is made (0700) when missing, but only while its
// parent exists (no missing parent is made, so a removed home is not brought
// back); the bytes go to a new temporary file beside the log whose name
// begins with ".runtime-tail-", and that file is renamed onto the log. The
// temporary name is removed on every way out. Not flushed to disk. The first
// error of making the directory, creating, chmod, writing, closing or
// renaming; runtimeOutputTailLogDirGone tells the directory's absence.
Status writeRuntimeOutputTailLog(const std::string& logPath, std::string_view bytes);

// Whether err, from writeRuntimeOutputTailLog, says there is no directory to
// write the log in (ENOENT: its parent is gone, or it went away meanwhile).
bool runtimeOutputTailLogDirGone(const Error& err);

// Reads input to its end in pieces of at most 32 KiB, keeping the newest
// limit bytes (limit > 0) in the log at logPath, rewritten after every read
// that returned data and once more at the end; each piece then goes to sink.
// Failed log writes and sink writes do not stop the copy. Once a write finds
// no directory to write to, the log is given up: no later write is tried
// (the final one neither), and the input still goes to sink. At the end of
// the input: the final write's error when it failed, else the first
// log-write error, else the first sink error, else success. A read error ends
// the copy at once with that error (the log keeps its last good version).
Status copyRuntimeOutputTail(RuntimeOutputSource& input, RuntimeOutputSink& sink,
                             const std::string& logPath, size_t limit);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_OUTPUT_TAIL_H_
