// Measures the daemon log's file writer: lines of a typical size appended
// through RollingLogFile (the file lock, the look at the file's size and name,
// the rollovers at 10 MiB) beside a floor that appends the same lines with
// one write call each to a plain append-mode file, in the same run. The ratio
// shows what the rollover's bookkeeping costs per line.
// It prints its figures and checks nothing.
//
// Usage: vantle_log_bench [rounds] [lines]
//   rounds: runs of each writer (default 5; the median is shown)
//   lines: lines per run (default 100000, about 30 MB: a few rollovers)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "home/log.h"

using vantle::bench::percentile;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// A log line of about 300 bytes, as the message events write them.
std::string sampleLine(int i) {
  std::string line =
      R"({"component":"vantlebus","data":{"bot_name":"worker","delivery_state":"leased",)"
      R"("kind":"message","message_id":"msg_)";
  line += std::to_string(1000000 + i);
  line += R"(aaaaaaaaaaaaaaaaaaaaa","profile":"acme.worker","source":"local","to_bot":"worker"},)"
          R"("level":"info","msg":"message.received","ts":"2026-01-02T03:04:05.123456789Z"})";
  line += '\n';
  return line;
}

// The median time per line, in microseconds, of rounds runs of write over
// lines, each run in a fresh file made by open.
double medianMicrosPerLine(
    int rounds, const std::vector<std::string>& lines,
    const std::function<std::function<void(const std::string&)>(int)>& open) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    std::function<void(const std::string&)> write = open(r);
    const auto start = SteadyClock::now();
    for (const std::string& line : lines) write(line);
    times.push_back(Micros(SteadyClock::now() - start).count() / static_cast<double>(lines.size()));
  }
  return percentile(times, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int count = argc > 2 ? std::atoi(argv[2]) : 100000;
  const std::string dir = vantle::bench::makeBenchDir("log_bench");
  if (dir.empty() || rounds <= 0 || count <= 0) return 1;

  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(sampleLine(i));

  // Each run writes into its own folder so no run starts on a full file.
  auto runDir = [&](const char* kind, int round) {
    std::string path = dir + "/" + kind + std::to_string(round);
    ::mkdir(path.c_str(), 0700);
    return path;
  };
  std::vector<std::unique_ptr<vantle::bus::RollingLogFile>> rolling;
  const double rolled = medianMicrosPerLine(rounds, lines, [&](int round) {
    auto file = vantle::bus::RollingLogFile::Open(runDir("rolling", round) + "/vantled.jsonl");
    if (!file) {
      std::fprintf(stderr, "open: %s\n", file.error().message().c_str());
      std::exit(1);
    }
    rolling.push_back(std::move(*file));
    vantle::bus::RollingLogFile* writer = rolling.back().get();
    return [writer](const std::string& line) { writer->Write(line); };
  });
  std::vector<int> plain;
  const double floor = medianMicrosPerLine(rounds, lines, [&](int round) {
    const std::string path = runDir("plain", round) + "/vantled.jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    plain.push_back(fd);
    return [fd](const std::string& line) { (void)!::write(fd, line.data(), line.size()); };
  });
  for (int fd : plain) ::close(fd);
  for (auto& file : rolling) (void)file->Close();
  std::filesystem::remove_all(dir);

  std::printf("log writer, %d lines of %zu bytes per run, median of %d runs:\n", count,
              lines.front().size(), rounds);
  std::printf("  %-28s %8.3f us/line   floor %8.3f us/line   %6.2fx the floor\n",
              "RollingLogFile::Write", rolled, floor, floor > 0 ? rolled / floor : 0.0);
  return 0;
}
