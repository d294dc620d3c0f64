#include "runtime/runtime_output_tail.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/filepath.h"
#include "base/temp_file.h"
#include "base/unique_fd.h"

namespace vantle::bus {

Result<size_t> FdRuntimeOutputSource::Read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::Errno(errno, "read"));
  }
}

void appendBoundedTail(std::string& tail, std::string_view piece, size_t limit) {
  if (piece.size() >= limit) {
    tail.assign(piece.substr(piece.size() - limit));
    return;
  }
  tail.append(piece);
  if (tail.size() > limit) tail.erase(0, tail.size() - limit);
}

namespace {

// Makes dir (0700) when it is missing, and nothing above it: with its parent
// gone too, the mkdir's ENOENT. Something other than a folder at dir is
// ENOTDIR.
Status makeLogDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Errno(ENOTDIR, "mkdir", dir));
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return Ok();
  const int err = errno;
  // Another writer may have made it meanwhile.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  return Fail(Error::Errno(err, "mkdir", dir));
}

}  // namespace

bool runtimeOutputTailLogDirGone(const Error& err) { return err.IsErrno(ENOENT); }

Status writeRuntimeOutputTailLog(const std::string& logPath, std::string_view bytes) {
  const std::string dir = DirName(logPath);
  if (Status made = makeLogDir(dir); !made) return made;
  // mkostemp fills in the random characters at the end of the name.
  std::string temp = JoinPath(dir, std::string(kRuntimeOutputTailTempPrefix) + "XXXXXX");
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return Fail(Error::Errno(errno, "create temporary file in", dir));
  TempFileRemover remover(AT_FDCWD, temp);
  if (::fchmod(fd.get(), 0600) != 0) return Fail(Error::Errno(errno, "chmod", temp));
  if (Status written = WriteAllTo(fd.get(), bytes, temp); !written) return written;
  if (Status closed = fd.Close(temp); !closed) return closed;
  if (::rename(temp.c_str(), logPath.c_str()) != 0) {
    return Fail(Error::Errno(errno, "rename " + temp + " to", logPath));
  }
  remover.Disarm();
  return Ok();
}

Status copyRuntimeOutputTail(RuntimeOutputSource& input, RuntimeOutputSink& sink,
                             const std::string& logPath, size_t limit) {
  std::vector<char> buf(kRuntimeOutputTailReadSize);
  std::string tail;
  std::optional<Error> firstLogError;
  std::optional<Error> firstSinkError;
  // Set once the log's folder and its parent are gone (the home removed or
  // moved away): the log is not written again, so nothing of the home is
  // made anew, while the input is still read and passed on.
  bool logGone = false;
  auto writeLog = [&]() -> Status {
    if (logGone) return Ok();
    Status wrote = writeRuntimeOutputTailLog(logPath, tail);
    if (!wrote && runtimeOutputTailLogDirGone(wrote.error())) logGone = true;
    return wrote;
  };
  for (;;) {
    Result<size_t> n = input.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    const std::string_view piece(buf.data(), *n);
    appendBoundedTail(tail, piece, limit);
    if (Status wrote = writeLog(); !wrote && !firstLogError) firstLogError = wrote.error();
    if (Status sent = sink.Write(piece); !sent && !firstSinkError) firstSinkError = sent.error();
  }
  if (Status last = writeLog(); !last) return last;
  if (firstLogError) return Fail(*firstLogError);
  if (firstSinkError) return Fail(*firstSinkError);
  return Ok();
}

}  // namespace vantle::bus
