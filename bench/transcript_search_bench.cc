// Measures the Kestrune transcript search (what `vantle kestrune logs --run`
// does) over a generated transcript history, beside a floor: reading the same
// files in the same order through the same buffer size and finding every line
// feed with memchr, nothing else.
//
// The history lives under a Claude Code home (projects/<project>/<session>.jsonl
// and the subagent transcripts nested below each session) and a Codex home
// (sessions/YYYY/MM/DD/rollout-*.jsonl and archived_sessions/rollout-*.jsonl),
// lines shaped as the assistants write them: user and assistant turns, tool
// calls and tool output, every Claude Code turn naming its "sessionId" and
// "cwd", some tool outputs of several MB on one line. The searched message and
// run ids appear once, in a nudge line near the end of one Claude Code file.
// Floor and search take turns for a few rounds; the medians are shown as MB/s
// (aim: the search within 3x of the floor). The files are read from the page
// cache in both.
//
// It prints its figures and checks nothing.
//
// Usage: vantle_transcript_search_bench [MB] [files] [rounds]
//   MB: the size of the history (default 300)
//   files: the number of transcript files (default 300)
//   rounds: runs of floor and search each (default 3; the median is shown)
// The history lives under VANTLE_BENCH_TMPDIR, else the build tree, and is
// removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kestrune/kestrune_transcript_search.h"

using vantle::bench::percentile;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

const char* const kMessageID = "msg_Q7vR2mXkP9sLw4TzBnYc8dHe";
const char* const kRunID = "ktr_5f0c9a3e7b2d41c68e9f0a1b2c3d4e5f";

const char* const kWords[] = {
    "the",     "function", "returns", "an",      "error",   "when",    "file",   "is",
    "missing", "const",    "auto",    "std",     "string",  "vector",  "build",  "test",
    "passed",  "failed",   "line",    "config",  "import",  "return",  "value",  "for",
    "while",   "if",       "else",    "struct",  "class",   "public",  "private", "void",
    "include", "src",      "main",    "module",  "handler", "request", "reply",  "daemon",
    "socket",  "commit",   "branch",  "merge",   "review",  "change",  "update", "check",
    "0",       "1",        "42",      "2026",    "{",       "}",       "(",      ");",
    "=>",      "==",       "&&",      "||",      "//",      "#",       "*",      "-"};

// Filler text for JSON strings, already escaped: words, escaped line feeds,
// tabs and quotes. Slices are cut at spaces so no escape is split.
class TextPool {
 public:
  explicit TextPool(std::mt19937_64& rng) {
    constexpr size_t kSize = 4 << 20;
    std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> breakAfter(0, 13);
    pool_.reserve(kSize + 64);
    while (pool_.size() < kSize) {
      pool_ += kWords[word(rng)];
      switch (breakAfter(rng)) {
        case 0:
          pool_ += "\\n ";
          break;
        case 1:
          pool_ += "\\n\\t ";
          break;
        case 2:
          pool_ += " \\\"x\\\" ";
          break;
        default:
          pool_ += ' ';
      }
    }
  }

  // Appends about n bytes of filler to out.
  void append(std::string& out, size_t n, std::mt19937_64& rng) const {
    std::uniform_int_distribution<size_t> start(0, pool_.size() / 2);
    while (n > 0) {
      size_t from = pool_.find(' ', start(rng));
      size_t len = std::min(n, pool_.size() / 2);
      size_t to = pool_.rfind(' ', from + len);
      if (to <= from) to = pool_.find(' ', from + 1);
      out.append(pool_, from + 1, to - from);
      n -= std::min(n, to - from);
    }
  }

 private:
  std::string pool_;
};

std::string hexID(std::mt19937_64& rng, int digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += kHex[rng() & 15];
  return out;
}

std::string uuid(std::mt19937_64& rng) {
  return hexID(rng, 8) + "-" + hexID(rng, 4) + "-" + hexID(rng, 4) + "-" + hexID(rng, 4) + "-" +
         hexID(rng, 12);
}

// What was written: bytes, lines, and the lines the search has to decode
// because they name a session.
struct HistoryStats {
  uint64_t bytes = 0;
  uint64_t lines = 0;
  uint64_t sessionLines = 0;
  uint64_t sessionBytes = 0;
  uint64_t longLines = 0;
};

// Writes one transcript file line by line.
class TranscriptWriter {
 public:
  TranscriptWriter(const TextPool& pool, std::mt19937_64& rng, HistoryStats& stats)
      : pool_(pool), rng_(rng), stats_(stats) {}

  void add(std::string line, bool namesSession) {
    line += '\n';
    ++lines_;
    stats_.bytes += line.size();
    ++stats_.lines;
    if (namesSession) {
      ++stats_.sessionLines;
      stats_.sessionBytes += line.size();
    }
    if (line.size() >= (1u << 20)) ++stats_.longLines;
    text_ += line;
  }

  size_t size() const { return text_.size(); }
  uint64_t lines() const { return lines_; }

  bool save(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text_.size()) {
      ssize_t n = ::write(fd, text_.data() + done, text_.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == text_.size();
  }

  std::string text(size_t lo, size_t hi) {
    std::string out;
    pool_.append(out, std::uniform_int_distribution<size_t>(lo, hi)(rng_), rng_);
    return out;
  }

 private:
  const TextPool& pool_;
  std::mt19937_64& rng_;
  HistoryStats& stats_;
  std::string text_;
  uint64_t lines_ = 0;
};

std::string timestamp(std::mt19937_64& rng) {
  char out[40];
  std::snprintf(out, sizeof out, "2026-%02d-%02dT%02d:%02d:%02d.%03dZ", int(rng() % 12 + 1),
                int(rng() % 28 + 1), int(rng() % 24), int(rng() % 60), int(rng() % 60),
                int(rng() % 1000));
  return out;
}

// A Claude Code turn: the envelope every user and assistant line carries
// around message.
std::string claudeLine(std::mt19937_64& rng, const std::string& session, const std::string& cwd,
                       const char* type, const std::string& message, const std::string& extra = "") {
  return R"({"parentUuid":")" + uuid(rng) + R"(","isSidechain":false,"userType":"external","cwd":")" +
         cwd + R"(","sessionId":")" + session + R"(","version":"1.0.71","gitBranch":"main","type":")" +
         type + R"(","message":)" + message + extra + R"(,"uuid":")" + uuid(rng) +
         R"(","timestamp":")" + timestamp(rng) + "\"}";
}

// The next tool output: 500 to 20,000 bytes, except that the first one once
// w holds half of budget is the long one of longLine bytes (none when done).
std::string toolOutput(TranscriptWriter& w, size_t budget, size_t longLine, bool& longDone) {
  if (!longDone && w.size() * 2 >= budget) {
    longDone = true;
    return w.text(longLine, longLine);
  }
  return w.text(500, 20000);
}

// Fills w with a Claude Code session of about budget bytes; longLine > 0 adds
// one tool output of that many bytes halfway. With target, the nudge line of
// the searched run goes three lines before the end; its line number is stored.
void claudeSession(TranscriptWriter& w, std::mt19937_64& rng, const std::string& cwd,
                   size_t budget, size_t longLine, int64_t* target) {
  const std::string session = uuid(rng);
  w.add(R"({"type":"summary","summary":"Refactor the request handler","leafUuid":")" + uuid(rng) +
            "\"}",
        false);
  bool longDone = longLine == 0;
  size_t tail = 0;
  while (w.size() < budget || tail < 4) {
    if (w.size() >= budget) ++tail;
    if (target != nullptr && tail == 1) {
      w.add(claudeLine(rng, session, cwd, "user",
                       std::string(R"({"role":"user","content":"# vantle message for acme.reviewer )"
                                   R"(from acme.lead (id )") +
                           kMessageID + R"()\nRun )" + kRunID + R"(: )" + w.text(100, 300) +
                           "\"}"),
            true);
      *target = static_cast<int64_t>(w.lines());
      continue;
    }
    const std::string tool = "toolu_" + hexID(rng, 24);
    switch (rng() % 5) {
      case 0:
        w.add(claudeLine(rng, session, cwd, "user",
                         R"({"role":"user","content":")" + w.text(100, 1500) + "\"}"),
              true);
        break;
      case 1:
        w.add(claudeLine(rng, session, cwd, "assistant",
                         R"({"id":"msg_)" + hexID(rng, 24) +
                             R"(","type":"message","role":"assistant","model":"claude-sonnet-4",)"
                             R"("content":[{"type":"text","text":")" +
                             w.text(200, 3000) +
                             R"("}],"stop_reason":null,"usage":{"input_tokens":4,)"
                             R"("cache_creation_input_tokens":1812,"cache_read_input_tokens":20344,)"
                             R"("output_tokens":412,"service_tier":"standard"}})",
                         R"(,"requestId":"req_)" + hexID(rng, 24) + "\""),
              true);
        break;
      case 2:
        w.add(claudeLine(rng, session, cwd, "assistant",
                         R"({"id":"msg_)" + hexID(rng, 24) +
                             R"(","type":"message","role":"assistant","model":"claude-sonnet-4",)"
                             R"("content":[{"type":"tool_use","id":")" +
                             tool + R"(","name":"Bash","input":{"command":")" + w.text(40, 300) +
                             R"(","description":"Run the tests"}}],"usage":{"output_tokens":88}})"),
              true);
        break;
      default: {
        const std::string output = toolOutput(w, budget, longLine, longDone);
        w.add(claudeLine(rng, session, cwd, "user",
                         R"({"role":"user","content":[{"tool_use_id":")" + tool +
                             R"(","type":"tool_result","content":")" + output +
                             R"(","is_error":false}]})",
                         R"(,"toolUseResult":{"stdout":"ok","stderr":"","interrupted":false})"),
              true);
      }
    }
  }
}

// Fills w with a Codex session of about budget bytes; longLine > 0 adds one
// function output of that many bytes halfway.
void codexSession(TranscriptWriter& w, std::mt19937_64& rng, const std::string& cwd,
                  size_t budget, size_t longLine) {
  w.add(R"({"timestamp":")" + timestamp(rng) + R"(","type":"session_meta","payload":{"id":")" +
            uuid(rng) + R"(","timestamp":")" + timestamp(rng) + R"(","cwd":")" + cwd +
            R"(","originator":"codex_cli_rs","cli_version":"0.31.0","instructions":")" +
            w.text(1000, 3000) + R"(","git":{"branch":"main"}}})",
        true);
  w.add(R"({"timestamp":")" + timestamp(rng) + R"(","type":"turn_context","payload":{"cwd":")" +
            cwd + R"(","approval_policy":"on-request","model":"gpt-5"}})",
        false);
  bool longDone = longLine == 0;
  while (w.size() < budget) {
    const std::string head = R"({"timestamp":")" + timestamp(rng) + R"(","type":)";
    const std::string call = "call_" + hexID(rng, 24);
    switch (rng() % 5) {
      case 0:
        w.add(head + R"("response_item","payload":{"type":"message","role":"user","content":)"
                     R"([{"type":"input_text","text":")" +
                  w.text(100, 1500) + R"("}]}})",
              false);
        break;
      case 1:
        w.add(head + R"("response_item","payload":{"type":"message","role":"assistant",)"
                     R"("content":[{"type":"output_text","text":")" +
                  w.text(200, 3000) + R"("}]}})",
              false);
        break;
      case 2:
        w.add(head + R"("response_item","payload":{"type":"function_call","name":"shell",)"
                     R"("arguments":"{\"command\":[\"bash\",\"-lc\",\")" +
                  w.text(40, 300) + R"(\"]}","call_id":")" + call + R"("}})",
              false);
        break;
      default: {
        const std::string output = toolOutput(w, budget, longLine, longDone);
        w.add(head + R"("response_item","payload":{"type":"function_call_output","call_id":")" +
                  call + R"(","output":"{\"output\":\")" + output +
                  R"(\",\"metadata\":{\"exit_code\":0}}"}})",
              false);
      }
    }
  }
}

struct History {
  std::string claudeHome;
  std::string codexHome;
  std::vector<std::string> files;  // in the order the search walks them
  std::string targetPath;
  int64_t targetLine = 0;
  HistoryStats stats;
};

// Writes a history of about totalBytes in fileCount files under dir.
bool writeHistory(const std::string& dir, uint64_t totalBytes, int fileCount, History& h) {
  std::mt19937_64 rng(20261215);
  TextPool pool(rng);
  h.claudeHome = dir + "/claude";
  h.codexHome = dir + "/codex";

  // Every 16th file holds one tool output of 2 to 6 MB; the rest of the bytes
  // are shared out unevenly.
  std::vector<size_t> longLine(fileCount, 0);
  uint64_t longBytes = 0;
  for (int i = 5; i < fileCount; i += 16) {
    longLine[i] = static_cast<size_t>(2 + i % 5) << 20;
    longBytes += longLine[i];
  }
  std::vector<double> weight(fileCount);
  double weightSum = 0;
  std::uniform_real_distribution<double> unit(0, 1);
  for (double& w : weight) {
    const double u = unit(rng);
    w = 0.1 + 3 * u * u * u;
    weightSum += w;
  }
  const uint64_t rest = totalBytes > longBytes ? totalBytes - longBytes : 0;

  const int claudeFiles = fileCount * 2 / 3;
  const int targetFile = claudeFiles / 2;
  const char* const kProjects[] = {"api-server", "web-client", "infra", "notes", "vantle-tools",
                                   "data-pipeline", "mobile-app", "docs"};
  for (int i = 0; i < fileCount; ++i) {
    const size_t budget =
        static_cast<size_t>(static_cast<double>(rest) * weight[i] / weightSum) + longLine[i];
    const std::string project = kProjects[i % std::size(kProjects)];
    const std::string cwd = "/home/dev/src/" + project;
    std::string path;
    TranscriptWriter w(pool, rng, h.stats);
    if (i < claudeFiles) {
      // Each third Claude Code file is a subagent transcript nested in a session folder.
      const std::string folder = h.claudeHome + "/projects/-home-dev-src-" + project;
      path = i % 3 == 2 ? folder + "/" + uuid(rng) + "/subagents/agent-" + hexID(rng, 8) + ".jsonl"
                        : folder + "/" + uuid(rng) + ".jsonl";
      int64_t line = 0;
      claudeSession(w, rng, cwd, budget, longLine[i], i == targetFile ? &line : nullptr);
      if (i == targetFile) {
        h.targetPath = path;
        h.targetLine = line;
      }
    } else {
      char day[64];
      const int n = i - claudeFiles;
      std::snprintf(day, sizeof day, "2026/%02d/%02d/rollout-2026-%02d-%02dT10-%02d-00-", n % 12 + 1,
                    n % 28 + 1, n % 12 + 1, n % 28 + 1, n % 60);
      path = n % 4 == 3 ? h.codexHome + "/archived_sessions/" + (std::string(day).substr(11)) +
                              uuid(rng) + ".jsonl"
                        : h.codexHome + "/sessions/" + day + uuid(rng) + ".jsonl";
      codexSession(w, rng, cwd, budget, longLine[i]);
    }
    if (!w.save(path)) {
      std::perror(path.c_str());
      return false;
    }
  }

  // The walk order: the roots in search order, each folder's entries by name.
  for (const std::string& root :
       {h.claudeHome + "/projects", h.codexHome + "/sessions", h.codexHome + "/archived_sessions"}) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) found.push_back(entry.path().string());
    }
    // Byte order of whole paths is the walk's order here: no name in a folder
    // is a prefix of a sibling's name.
    std::sort(found.begin(), found.end());
    h.files.insert(h.files.end(), found.begin(), found.end());
  }
  return true;
}

// The floor: reads every file through the search's buffer size and counts the
// line feeds with memchr; -1 on a read failure.
int64_t countLines(const std::vector<std::string>& files) {
  std::unique_ptr<char[]> buffer(new char[vantle::bus::kKestruneTranscriptReadBuffer]);
  int64_t lines = 0;
  for (const std::string& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (;;) {
      ssize_t n = ::read(fd, buffer.get(), vantle::bus::kKestruneTranscriptReadBuffer);
      if (n < 0) {
        ::close(fd);
        return -1;
      }
      if (n == 0) break;
      const char* at = buffer.get();
      const char* end = at + n;
      while ((at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr) {
        ++lines;
        ++at;
      }
    }
    ::close(fd);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  long mb = argc > 1 ? std::atol(argv[1]) : 300;
  if (mb < 1) mb = 1;
  int files = argc > 2 ? std::atoi(argv[2]) : 300;
  if (files < 3) files = 3;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (rounds < 1) rounds = 1;

  const std::string dir = vantle::bench::makeBenchDir("transcript-search");
  if (dir.empty()) return 1;
  History h;
  const auto writeStart = SteadyClock::now();
  if (!writeHistory(dir, static_cast<uint64_t>(mb) << 20, files, h)) return 1;
  const double writeSeconds = Seconds(SteadyClock::now() - writeStart).count();
  const double totalMB = static_cast<double>(h.stats.bytes) / (1 << 20);
  std::printf(
      "transcript search: %zu files, %.1f MB, %llu lines (%llu of them, %.1f MB, name a session; "
      "%llu of 1 MB or more), written in %.1f s; median of %d\n",
      h.files.size(), totalMB, static_cast<unsigned long long>(h.stats.lines),
      static_cast<unsigned long long>(h.stats.sessionLines),
      static_cast<double>(h.stats.sessionBytes) / (1 << 20),
      static_cast<unsigned long long>(h.stats.longLines), writeSeconds, rounds);

  const vantle::bus::kestruneTranscriptHomes homes{h.claudeHome, h.codexHome};
  std::vector<double> floorTimes, searchTimes;
  bool linesOk = true;
  std::string found = "nothing";
  bool foundOk = false;
  for (int i = 0; i < rounds; ++i) {
    auto start = SteadyClock::now();
    const int64_t lines = countLines(h.files);
    floorTimes.push_back(Seconds(SteadyClock::now() - start).count());
    if (lines != static_cast<int64_t>(h.stats.lines)) linesOk = false;

    start = SteadyClock::now();
    auto match = vantle::bus::findKestruneTranscriptForIDs(homes, "claude", kMessageID, kRunID);
    searchTimes.push_back(Seconds(SteadyClock::now() - start).count());
    if (!match) {
      found = "error: " + match.error().message();
    } else {
      found = match->Path + ":" + std::to_string(match->Line);
      foundOk = match->Path == h.targetPath && match->Line == h.targetLine;
    }
  }
  const double floorSeconds = percentile(floorTimes, 0.5);
  const double searchSeconds = percentile(searchTimes, 0.5);
  const double floorRate = floorSeconds > 0 ? totalMB / floorSeconds : 0;
  const double searchRate = searchSeconds > 0 ? totalMB / searchSeconds : 0;
  const double ratio = searchRate > 0 ? floorRate / searchRate : 0;
  std::printf("  floor (read + memchr)  %8.3f s  %9.1f MB/s%s\n", floorSeconds, floorRate,
              linesOk ? "" : "   LINE COUNT WRONG");
  std::printf("  search                 %8.3f s  %9.1f MB/s%s\n", searchSeconds, searchRate,
              foundOk ? "" : "   WRONG MATCH");
  std::printf("  search %.2fx the floor's time (aim: within 3x) %s\n", ratio,
              ratio > 0 && ratio <= 3.0 ? "- met" : "- NOT met");
  if (!foundOk) {
    std::printf("  found %s, expected %s:%lld\n", found.c_str(), h.targetPath.c_str(),
                static_cast<long long>(h.targetLine));
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
