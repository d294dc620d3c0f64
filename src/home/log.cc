#include "home/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file_lock.h"
#include "base/filepath.h"
#include "base/private_file.h"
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

namespace {

// Rollovers one line may meet before it is written where it stands: each
// means another writer moved the file on in the meantime.
constexpr int kRolloverAttempts = 8;

// path opened for appending, created 0600, never through a symbolic link.
Result<UniqueFd> openLogForAppend(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ELOOP) return Fail(Error("log file must not be a symlink: " + path));
    return Fail(Error::Errno(errno, "open", path));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<RollingLogFile>> RollingLogFile::Open(std::string path,
                                                             std::int64_t rolloverBytes,
                                                             LogRolloverNotice notice) {
  Result<UniqueFd> fd = openLogForAppend(path);
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<RollingLogFile>(
      new RollingLogFile(std::move(*fd), std::move(path), rolloverBytes, std::move(notice)));
}

RollingLogFile::RollingLogFile(UniqueFd fd, std::string path, std::int64_t rolloverBytes,
                               LogRolloverNotice notice)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      rolloverBytes_(rolloverBytes),
      notice_(std::move(notice)) {}

void RollingLogFile::Write(std::string_view line) {
  if (!fd_) return;
  const bool locked = lockCurrentFile(line.size());
  appender_.Append(fd_.get(), line);
  if (locked) (void)UnlockFile(fd_.get(), path_);
}

bool RollingLogFile::lockCurrentFile(std::size_t lineSize) {
  for (int attempt = 0; attempt < kRolloverAttempts; ++attempt) {
    if (!LockFileExclusive(fd_.get(), path_)) return false;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_.get(), &held) != 0) return true;
    const bool current = ::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                         named.st_ino == held.st_ino;
    if (current) {
      const std::int64_t size = held.st_size;
      if (size == 0 || size + static_cast<std::int64_t>(lineSize) <= rolloverBytes_) return true;
      // Under the lock nobody else writes or moves this file; the rename
      // replaces an older ".1" whole.
      if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
        startAfresh(errno);
        return true;
      }
    }
    // path names another file now (or none): the one this writer just made
    // room for, or one another writer started. Go on there; dropping the old
    // descriptor drops its lock.
    Result<UniqueFd> next = openLogForAppend(path_);
    if (!next) return true;  // the line stays in the file held, still locked
    fd_ = std::move(*next);
    appender_.Restart();
  }
  return static_cast<bool>(LockFileExclusive(fd_.get(), path_));
}

void RollingLogFile::startAfresh(int renameErrno) {
  const std::string cause = Error::Errno(renameErrno, "rename", path_).message();
  const bool emptied = ::ftruncate(fd_.get(), 0) == 0;
  if (emptied) appender_.Restart();
  if (rolloverFailureTold_) return;
  rolloverFailureTold_ = true;
  const std::string text = "log rollover failed (" + cause + "); " +
                           (emptied ? "started " + path_ + " afresh" : "the log goes on growing") +
                           "\n";
  (void)!::write(notice_.textFd, text.data(), text.size());
  std::string line;
  try {
    const Clock& clock = notice_.clock != nullptr ? *notice_.clock : DefaultClock();
    SortedJSON record = SortedJSON::object();
    record["component"] = notice_.component;
    record["data"] = SortedJSON{{"error", cause}, {"path", path_}, {"started_afresh", emptied}};
    record["level"] = "warn";
    record["msg"] = "log.rollover_failed";
    record["ts"] = FormatRFC3339Trimmed(clock.Now());
    line = EncodeJSON(record) + "\n";
  } catch (...) {
    return;  // a line that cannot be built is dropped
  }
  appender_.Append(fd_.get(), line);
}

Status RollingLogFile::Close() { return fd_.Close(path_); }

structuredLogger::structuredLogger(LogWriter* writer, std::unique_ptr<RollingLogFile> closer,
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

  MutexLock lock(mu_);
  // After close the old descriptor number may already belong to another file
  // or socket: the line is dropped, never written there.
  if (closed_) return;
  writer_->Write(line);
}

void structuredLogger::info(std::string_view msg, const SortedJSON& data) { write("info", msg, data); }

void structuredLogger::warn(std::string_view msg, const SortedJSON& data) { write("warn", msg, data); }

Status structuredLogger::close() {
  MutexLock lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  if (closer_ == nullptr) return Ok();
  return closer_->Close();
}

Result<std::unique_ptr<structuredLogger>> newStructuredLogger(LogWriter* writer, const Clock* clock,
                                                              const Paths& paths,
                                                              std::int64_t rolloverBytes) {
  if (writer != nullptr) {
    return std::unique_ptr<structuredLogger>(new structuredLogger(writer, nullptr, clock));
  }

  if (Status s = MkdirAll(paths.Logs, 0700); !s) return Fail(s.error());
  if (Status s = SetDirModeNoFollow(paths.Logs, 0700); !s) return Fail(s.error());
  Result<std::unique_ptr<RollingLogFile>> file =
      RollingLogFile::Open(JoinPath(paths.Logs, kLogFileName), rolloverBytes, {.clock = clock});
  if (!file) return Fail(file.error());
  LogWriter* raw = file->get();
  return std::unique_ptr<structuredLogger>(new structuredLogger(raw, std::move(*file), clock));
}

}  // namespace vantle::bus
