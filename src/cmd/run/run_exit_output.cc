#include "cmd/run/run_exit_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "base/read_file.h"
#include "base/unique_fd.h"

namespace vantle::cmd {
namespace {

// How long the wait keeps reading the log, and its pause between reads.
constexpr Duration kRuntimeExitOutputWait = std::chrono::milliseconds(500);
constexpr Duration kRuntimeExitOutputStep = std::chrono::milliseconds(25);
// The most pieces printed.
constexpr size_t kRuntimeExitOutputPieces = 80;

// Reads from fd at offset until count bytes or the end; nullopt on a failure.
std::optional<std::string> readAt(int fd, off_t offset, size_t count) {
  std::string out(count, '\0');
  Result<size_t> got = ReadFullAt(fd, offset, out.data(), count);
  if (!got) return std::nullopt;
  out.resize(*got);
  return out;
}

// The last kRuntimeExitOutputPieces pieces of text, cut after every line feed.
std::string lastPieces(const std::string& text) {
  size_t pieces = 1;
  for (char c : text) pieces += c == '\n';
  if (pieces <= kRuntimeExitOutputPieces) return text;
  // Skip the pieces before the kept ones: each ends with a line feed.
  size_t skip = pieces - kRuntimeExitOutputPieces;
  size_t start = 0;
  while (skip > 0) {
    start = text.find('\n', start) + 1;
    --skip;
  }
  return text.substr(start);
}

// The system clock and a real sleep.
runtimeExitOutputTiming systemExitOutputTiming() {
  static const SystemClock clock;
  return {clock, [](Duration d) { std::this_thread::sleep_for(d); }};
}

}  // namespace

runtimeExitOutputRead readRuntimeExitOutputTail(const std::string& logPath, size_t limit) {
  UniqueFd fd(::open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {"", errno != ENOENT};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {"", true};
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (size <= limit) {
    std::optional<std::string> whole = readAt(fd.get(), 0, limit);
    return {whole.value_or(""), true};
  }
  std::optional<std::string> end = readAt(fd.get(), static_cast<off_t>(size - limit), limit);
  if (!end) return {"", true};
  const size_t lf = end->find('\n');
  if (lf != std::string::npos && lf + 1 < end->size()) end->erase(0, lf + 1);
  return {std::move(*end), true};
}

std::string waitRuntimeExitOutputTail(const std::string& logPath,
                                      const runtimeExitOutputTiming& timing) {
  const Time began = timing.clock.Now();
  std::string latest;
  for (;;) {
    runtimeExitOutputRead read = readRuntimeExitOutputTail(logPath, kRuntimeExitOutputBytes);
    if (read.found) latest = std::move(read.bytes);
    if (timing.clock.Now() - began >= kRuntimeExitOutputWait) return latest;
    timing.sleep(kRuntimeExitOutputStep);
  }
}

void printRuntimeExitOutput(std::ostream& out, const std::string& logPath) {
  printRuntimeExitOutput(out, logPath, systemExitOutputTiming());
}

void printRuntimeExitOutput(std::ostream& out, const std::string& logPath,
                            const runtimeExitOutputTiming& timing) {
  if (logPath.empty()) return;
  const std::string text = lastPieces(waitRuntimeExitOutputTail(logPath, timing));
  ::unlink(logPath.c_str());
  if (text.empty()) return;
  if (!text.starts_with('\n')) out << '\n';
  out << text;
  if (!text.ends_with('\n')) out << '\n';
  out.flush();
}

}  // namespace vantle::cmd
