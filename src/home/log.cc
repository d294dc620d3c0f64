#include "home/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/private_file.h"
#include "base/filepath.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"

namespace vantle::bus {
namespace {

constexpr std::string_view kComponent = "vantlebus";
constexpr std::string_view kLogFileName = "vantled.jsonl";

const Clock& DefaultClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace

LogLineAppender::LogLineAppender(WriteCall write)
    : write_(write ? std::move(write) : WriteCall(&::write)) {}

void LogLineAppender::Append(int fd, std::string_view line) {
  std::string joined;  // the line behind its line feed, after a torn write
  std::string_view out = line;
  if (torn_) {
    joined.reserve(line.size() + 1);
    joined.push_back('\n');
    joined.append(line);
    out = joined;
  }
  const ssize_t n = write_(fd, out.data(), out.size());
  // Nothing written (or an error, which writes nothing): the file ends where
  // it ended. Part of it written: the file now ends inside a line unless that
  // part was just the leading line feed.
  if (n > 0) torn_ = static_cast<size_t>(n) < out.size() && out[n - 1] != '\n';
}

// The log file the logger opened itself.
class structuredLogger::logFile : public LogWriter {
 public:
  logFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // One write call; a failed or short write is not retried, but the next
  // line starts on a line of its own.
  void Write(std::string_view bytes) override {
    if (!fd_) return;
    appender_.Append(fd_.get(), bytes);
  }

  // On Linux the descriptor is released even when close reports an error.
  Status Close() { return fd_.Close(path_); }

 private:
  UniqueFd fd_;
  std::string path_;
  LogLineAppender appender_;
};

structuredLogger::structuredLogger(LogWriter* writer, std::unique_ptr<logFile> closer,
                                   const Clock* clock)
    : writer_(writer), closer_(std::move(closer)), now_(clock != nullptr ? clock : &DefaultClock()) {}

structuredLogger::~structuredLogger() = default;

void structuredLogger::write(std::string_view level, std::string_view msg, const SortedJSON& data) {
  if (writer_ == nullptr) return;
  std::string line;
  try {
    SortedJSON record = SortedJSON::object();
    record["component"] = std::string(kComponent);
    record["data"] = data.is_null() ? SortedJSON::object() : data;
    record["level"] = std::string(level);
    record["msg"] = std::string(msg);
    record["ts"] = FormatRFC3339Trimmed(now_->Now());
    line = EncodeJSON(record);
  } catch (...) {
    return;  // a line that cannot be built is dropped
  }
  line.push_back('\n');

  std::lock_guard<std::mutex> lock(mu_);
  // After close the old descriptor number may already belong to another file
  // or socket: the line is dropped, never written there.
  if (closed_) return;
  writer_->Write(line);
}

void structuredLogger::info(std::string_view msg, const SortedJSON& data) { write("info", msg, data); }

void structuredLogger::warn(std::string_view msg, const SortedJSON& data) { write("warn", msg, data); }

Status structuredLogger::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  if (closer_ == nullptr) return Ok();
  return closer_->Close();
}

Result<std::unique_ptr<structuredLogger>> newStructuredLogger(LogWriter* writer, const Clock* clock,
                                                              const Paths& paths) {
  if (writer != nullptr) {
    return std::unique_ptr<structuredLogger>(new structuredLogger(writer, nullptr, clock));
  }

  if (Status s = MkdirAll(paths.Logs, 0700); !s) return Fail(s.error());
  if (Status s = SetDirModeNoFollow(paths.Logs, 0700); !s) return Fail(s.error());
  std::string path = JoinPath(paths.Logs, kLogFileName);
  // A symbolic link in place of the file is refused, never appended through.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ELOOP) return Fail(Error("log file must not be a symlink: " + path));
    return Fail(Error::Errno(errno, "open", path));
  }
  auto file = std::make_unique<structuredLogger::logFile>(std::move(fd), path);
  LogWriter* raw = file.get();
  return std::unique_ptr<structuredLogger>(new structuredLogger(raw, std::move(file), clock));
}

}  // namespace vantle::bus
