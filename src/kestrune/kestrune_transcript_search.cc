/*
 * Finds the transcript line, in a local "claude" or "codex" session, that carries a given message
 * id or run id. findKestruneTranscriptForIDs resolves three roots from the configured homes and
 * walks each one with RootWalk. RootWalk opens folders and .jsonl files relative to their parent's
 * descriptor without following links, and scans each file line by line through a fixed read
 * buffer. classifyKestruneTranscriptLine scores each line that names an id, lower being better.
 * The best candidate is kept per file, then across files and roots, with equal scores broken by
 * the smaller path. A match that lacks a session id or working directory takes the first ones its
 * file reports.
 */
#include "kestrune/kestrune_transcript_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/unicode_case.h"
#include "base/unicode_space.h"
#include "base/unique_fd.h"
#include "home/paths.h"
#include "kestrune/kestrune_task_run.h"

namespace vantle::bus {
namespace {

// scanKestruneTranscriptFile's scan of an open descriptor (borrowed, read
// from its position) that reads path; defined with it below.
Result<std::optional<kestruneTranscriptCandidate>> scanKestruneTranscriptFd(
    int fd, const std::string& path, std::string_view runtime, std::string_view preferredRuntime,
    std::string_view messageID, std::string_view runID);

// memmem, not string_view::find: this library's find steps byte by byte, and
// every line of every transcript is searched for the ids.
bool contains(std::string_view text, std::string_view part) {
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// True when text holds "kestrune" in any letter case.
bool mentionsKestrune(std::string_view text) { return contains(LowerUnicode(text), "kestrune"); }

// True when a is a better candidate than b across files: a lower score, then
// the smaller path.
bool betterAcrossFiles(const kestruneTranscriptCandidate& a, const kestruneTranscriptCandidate& b) {
  // Scores -5 and 0 pick -5 whatever the paths. Two candidates of score 2 pick the path that sorts
  // first, so the result does not depend on the order of the walk.
  if (a.score != b.score) return a.score < b.score;
  return a.Match.Path < b.Match.Path;
}

void keepBetter(std::optional<kestruneTranscriptCandidate>& best,
                std::optional<kestruneTranscriptCandidate> next) {
  // The comparison is strict, so on a full tie the candidate already held stays. An empty next
  // changes nothing.
  if (next && (!best || betterAcrossFiles(*next, *best))) best = std::move(next);
}

// The member key of object, or nullptr when value is no object or lacks it.
const SortedJSON* member(const SortedJSON& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The search over one root: the ids, the runtimes and the best candidate so far.
class RootWalk {
 public:
  // Only views are held, so the strings behind them must outlive the walk;
  // findKestruneTranscriptInRoot keeps the walk within its own call.
  RootWalk(std::string_view runtime, std::string_view preferredRuntime, std::string_view messageID,
           std::string_view runID)
      : runtime_(runtime), preferred_(preferredRuntime), messageID_(messageID), runID_(runID) {}

  // Walks the open folder dirFd, whose path is path.
  Status Walk(int dirFd, const std::string& path) {
    // Entries come sorted by name, so folders and files are visited in a fixed order. An entry
    // whose type could not be learned carries DT_UNKNOWN along with the errno of that lookup.
    Result<std::vector<DirEntry>> entries =
        ListDirectoryAt(dirFd, path, {.sorted = true, .words = {.read = "readdirent"}});
    if (!entries) return Fail(entries.error());
    for (const DirEntry& entry : *entries) {
      const std::string child = JoinPath(path, entry.name);
      if (entry.type == DT_UNKNOWN) {
        // Gone since the folder was read: nothing to search there.
        if (entry.typeErrno == ENOENT) continue;
        // Any other failure to learn a type ends the whole search with an error, as do the open
        // and stat failures below.
        return Fail(Error::Errno(entry.typeErrno, "lstat", child));
      }
      if (entry.type == DT_DIR) {
        // O_NOFOLLOW: a folder replaced by a link since it was read is not entered.
        UniqueFd sub(
            ::openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) {
          // ELOOP means the name is now a link and ENOTDIR that it is no longer a folder. Both are
          // passed by, like an entry that is gone.
          if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
          return Fail(Error::Errno(errno, "open", child));
        }
        // Recursion walks the subfolder through its own descriptor. An error at any depth is
        // returned through every level, and the search stops.
        if (Status s = Walk(sub.get(), child); !s) return s;
        continue;
      }
      // Anything else (a link, no file to read) is passed by.
      if (entry.type != DT_REG || !entry.name.ends_with(".jsonl")) continue;
      // O_NONBLOCK: a file replaced by a pipe since it was read must not hang
      // the open; what is opened is checked to be a regular file.
      UniqueFd file(
          ::openat(dirFd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file.valid()) {
        if (errno == ENOENT || errno == ELOOP) continue;
        return Fail(Error::Errno(errno, "open", child));
      }
      struct stat st;
      if (::fstat(file.get(), &st) != 0) return Fail(Error::Errno(errno, "stat", child));
      // A name that now opens as a pipe, a device or any other non-regular file is passed by
      // without being read.
      if (!S_ISREG(st.st_mode)) continue;
      Result<std::optional<kestruneTranscriptCandidate>> found =
          scanKestruneTranscriptFd(file.get(), child, runtime_, preferred_, messageID_, runID_);
      if (!found) return Fail(found.error());
      // A file with no matching line yields an empty optional and leaves best_ as it is.
      keepBetter(best_, std::move(*found));
    }
    return Ok();
  }

  std::optional<kestruneTranscriptCandidate>& best() { return best_; }

 private:
  std::string_view runtime_;
  std::string_view preferred_;
  std::string_view messageID_;
  std::string_view runID_;
  // Shared by every level of the recursion, so it holds the best candidate across all files of the
  // root, subfolders included.
  std::optional<kestruneTranscriptCandidate> best_;
};

}  // namespace

// runtime_session_id and cwd are written only when known, never as empty strings.
OrderedJSON kestruneTranscriptMatchJSON(const kestruneTranscriptMatch& match) {
  OrderedJSON out = OrderedJSON::object();
  out["runtime"] = match.Runtime;
  out["path"] = match.Path;
  out["line"] = match.Line;
  if (!match.RuntimeSessionID.empty()) out["runtime_session_id"] = match.RuntimeSessionID;
  if (!match.CWD.empty()) out["cwd"] = match.CWD;
  return out;
}

Result<kestruneTranscriptMatch> findKestruneTranscript(const kestruneTranscriptHomes& homes,
                                                       const BotRegistryEntry& bot,
                                                       const MessageEnvelope& message) {
  // The bot's managed-session runtime becomes the preferred runtime, and the run id is taken from
  // the run_id ref, else the task_id ref.
  return findKestruneTranscriptForIDs(homes, bot.ManagedSession.Runtime, message.ID,
                                      kestruneRunIDFromMessage(message));
}

Result<kestruneTranscriptMatch> findKestruneTranscriptForIDs(const kestruneTranscriptHomes& homes,
                                                             std::string_view preferredRuntime,
                                                             std::string_view messageID,
                                                             std::string_view runID) {
  Result<std::vector<kestruneTranscriptRoot>> roots = kestruneTranscriptRoots(homes);
  if (!roots) return Fail(roots.error());
  std::optional<kestruneTranscriptCandidate> best;
  for (const kestruneTranscriptRoot& root : *roots) {
    Result<std::optional<kestruneTranscriptCandidate>> found =
        findKestruneTranscriptInRoot(root.Path, root.Runtime, preferredRuntime, messageID, runID);
    // An error in any root ends the search, even when an earlier root already found a match.
    if (!found) return Fail(found.error());
    keepBetter(best, std::move(*found));
  }
  // Also reached when every root is missing, since a missing root yields no candidate and no
  // error.
  if (!best) {
    return Fail("local run message " + std::string(messageID) +
                " was found, but no Claude/Codex transcript line matched run " +
                std::string(runID));
  }
  // Only the match is returned; its score is dropped.
  return std::move(best->Match);
}

namespace {

// The assistants whose transcripts are searched.
constexpr std::string_view kTranscriptRuntimeClaude = "claude";
constexpr std::string_view kTranscriptRuntimeCodex = "codex";

// value expanded with expandHome (surrounding white space kept) when it is not
// blank, else defaultName in the user's home.
Result<std::string> resolveOptionalHome(std::string_view value, std::string_view defaultName) {
  // Only the blank test trims. A non-blank value with surrounding spaces goes to expandHome with
  // those spaces, while a value of spaces alone falls back to the default.
  if (!TrimUnicodeSpace(value).empty()) return expandHome(value);
  Result<std::string> home = UserHomeDir();
  if (!home) return Fail(home.error());
  return JoinPath(*home, defaultName);
}

}  // namespace

Result<std::vector<kestruneTranscriptRoot>> kestruneTranscriptRoots(
    const kestruneTranscriptHomes& homes) {
  Result<std::string> claude = resolveOptionalHome(homes.ClaudeHome, ".claude");
  if (!claude) return Fail(claude.error());
  Result<std::string> codex = resolveOptionalHome(homes.CodexHome, ".codex");
  if (!codex) return Fail(codex.error());
  // "claude" transcripts lie under projects and "codex" ones under both sessions and
  // archived_sessions, so one codex home gives two roots searched with the same runtime.
  return std::vector<kestruneTranscriptRoot>{
      {JoinPath(*claude, "projects"), std::string(kTranscriptRuntimeClaude)},
      {JoinPath(*codex, "sessions"), std::string(kTranscriptRuntimeCodex)},
      {JoinPath(*codex, "archived_sessions"), std::string(kTranscriptRuntimeCodex)},
  };
}

Result<std::optional<kestruneTranscriptCandidate>> findKestruneTranscriptInRoot(
    const std::string& rootPath, std::string_view runtime, std::string_view preferredRuntime,
    std::string_view messageID, std::string_view runID) {
  struct stat st;
  // lstat, not stat, so a root that is a link is seen as a link and not followed.
  if (::lstat(rootPath.c_str(), &st) != 0) {
    // A missing root is no error; it simply holds no transcripts.
    if (errno == ENOENT) return std::nullopt;
    return Fail(Error::Errno(errno, "lstat", rootPath));
  }
  // A linked root is not entered, and a root that is no folder holds nothing.
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  // O_NOFOLLOW still applies after the lstat check, so a folder replaced by a link in between
  // fails with ELOOP and is treated as empty below.
  UniqueFd root(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    return Fail(Error::Errno(errno, "open", rootPath));
  }
  RootWalk walk(runtime, preferredRuntime, messageID, runID);
  if (Status s = walk.Walk(root.get(), rootPath); !s) return Fail(s.error());
  return std::move(walk.best());
}

Result<std::optional<kestruneTranscriptCandidate>> scanKestruneTranscriptFile(
    const std::string& path, std::string_view runtime, std::string_view preferredRuntime,
    std::string_view messageID, std::string_view runID) {
  // Unlike the walk, this open follows links and does not check the file's type. Any failure, a
  // missing file included, is returned as an error.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Fail(Error::Errno(errno, "open", path));
  return scanKestruneTranscriptFd(file.get(), path, runtime, preferredRuntime, messageID, runID);
}

namespace {

Result<std::optional<kestruneTranscriptCandidate>> scanKestruneTranscriptFd(
    int fd, const std::string& path, std::string_view runtime, std::string_view preferredRuntime,
    std::string_view messageID, std::string_view runID) {
  std::optional<kestruneTranscriptCandidate> best;
  // The first non-empty session id and working directory that any decoded line reports. They are
  // used at the end to fill in a best match that lacks its own.
  std::string firstSessionID, firstCWD;
  // Counts every line, skipped or decoded, so Line is the line's number in the file, starting at
  // 1.
  int64_t lineNumber = 0;
  // The start of a line that runs past the end of the buffer; a line that
  // lies within the buffer is looked at where it is.
  std::string line;
  auto take = [&](std::string_view text) {
    ++lineNumber;
    // Once the file's first session id and working directory are known, a
    // line that names neither id can add nothing, so it is not decoded: most
    // Claude Code lines name a session and some hold megabytes of tool output.
    if (!firstSessionID.empty() && !firstCWD.empty() &&
        !(!messageID.empty() && contains(text, messageID)) &&
        !(!runID.empty() && contains(text, runID))) {
      return;
    }
    // Reached only while a file-wide first is still unknown or when the line names an id. Each
    // decoded line may supply a first it reports.
    kestruneTranscriptLineResult result = classifyKestruneTranscriptLine(
        text, runtime, preferredRuntime, path, lineNumber, messageID, runID);
    if (firstSessionID.empty()) firstSessionID = result.SessionID;
    if (firstCWD.empty()) firstCWD = result.CWD;
    // Only a strictly lower score replaces, so among equal scores the earliest line of the file is
    // kept.
    if (result.Candidate && (!best || result.Candidate->score < best->score)) {
      best = std::move(result.Candidate);
    }
  };

  // One heap buffer serves the whole file. A line longer than the buffer is assembled in line
  // across reads.
  std::unique_ptr<char[]> buffer(new char[kKestruneTranscriptReadBuffer]);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kKestruneTranscriptReadBuffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failing the scan.
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "read", path));
    }
    if (n == 0) break;
    std::string_view chunk(buffer.get(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      // If a read returns "ab\ncd", then "ab\n" is taken in place and "cd" is kept in line. A next
      // read of "e\n" completes it as "cde\n".
      size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      if (line.empty()) {
        // A line lying wholly in this chunk is passed as a view into the buffer, newline included,
        // without being copied.
        take(chunk.substr(0, end + 1));
      } else {
        line.append(chunk.substr(0, end + 1));
        take(line);
        line.clear();
      }
      chunk.remove_prefix(end + 1);
    }
  }
  // A last line without a line feed is a line too.
  if (!line.empty()) take(line);

  if (best) {
    // The file's first session id and cwd are used only when the matched line did not supply its
    // own.
    if (best->Match.RuntimeSessionID.empty()) best->Match.RuntimeSessionID = firstSessionID;
    if (best->Match.CWD.empty()) best->Match.CWD = firstCWD;
  }
  return best;
}

}  // namespace

namespace {

// The candidate of a line with base score baseScore after the adjustments: -3
// when preferredRuntime is runtime, -2 when messageFlag, -5 when path or cwd
// contains "kestrune" in any letter case.
kestruneTranscriptCandidate kestruneTranscriptCandidateForLine(
    std::string_view runtime, std::string_view preferredRuntime, const std::string& path,
    int64_t lineNumber, const std::string& sessionID, const std::string& cwd, int baseScore,
    bool messageFlag) {
  kestruneTranscriptCandidate candidate;
  candidate.Match.Runtime = std::string(runtime);
  candidate.Match.Path = path;
  candidate.Match.Line = lineNumber;
  candidate.Match.RuntimeSessionID = sessionID;
  candidate.Match.CWD = cwd;
  candidate.score = baseScore;
  // Base 0, the preferred runtime, the message flag and a "kestrune" path give 0 - 3 - 2 - 5 =
  // -10. An undecodable line naming only the run, in another runtime and path, stays at 60.
  if (!preferredRuntime.empty() && preferredRuntime == runtime) candidate.score -= 3;
  if (messageFlag) candidate.score -= 2;
  if (mentionsKestrune(path) || mentionsKestrune(cwd)) candidate.score -= 5;
  return candidate;
}

}  // namespace

kestruneTranscriptLineResult classifyKestruneTranscriptLine(
    std::string_view line, std::string_view runtime, std::string_view preferredRuntime,
    const std::string& path, int64_t lineNumber, std::string_view messageID,
    std::string_view runID) {
  kestruneTranscriptLineResult result;
  const bool mentionsMessage = !messageID.empty() && contains(line, messageID);
  const bool mentionsRun = !runID.empty() && contains(line, runID);
  const bool mentionsID = mentionsMessage || mentionsRun;
  // A line that names no id is decoded only if it may hold session metadata, which feeds the
  // file's first session id and cwd.
  if (!mentionsID && !contains(line, "sessionId") && !contains(line, "session_meta")) {
    return result;
  }

  const SortedJSON decoded = ParseJSON(line);
  if (decoded.is_discarded() || !decoded.is_object()) {
    // An undecodable line that names an id still counts, with base 60, above the base 50 of a
    // decoded line naming an id. It carries no session id or cwd of its own.
    if (mentionsID) {
      result.Candidate = kestruneTranscriptCandidateForLine(
          runtime, preferredRuntime, path, lineNumber, "", "", 60, mentionsMessage);
    }
    return result;
  }

  kestruneTranscriptLineMeta meta = kestruneTranscriptLineMetadata(decoded, runtime);
  result.SessionID = meta.SessionID;
  result.CWD = meta.CWD;
  // Metadata is returned even for a tool result or function call, but such a line yields no
  // candidate, even though it names an id.
  if (!mentionsID || kestruneTranscriptLineIsToolNoise(decoded)) return result;

  kestruneTranscriptUserContent user = kestruneTranscriptLineUserContent(decoded, runtime);
  const bool contentMessage = !messageID.empty() && contains(user.Content, messageID);
  const bool contentRun = !runID.empty() && contains(user.Content, runID);
  if (user.IsUser && (contentMessage || contentRun)) {
    // Content naming the message id starts at 0, and content naming only the run id at 2. A nudge
    // or orientation heading lowers this by 4, so a user turn with both the message id and a nudge
    // starts at -4.
    int base = contentMessage ? 0 : 2;
    // The daemon's nudge line and a task's orientation heading.
    if (contains(LowerUnicode(user.Content), "vantle message") ||
        contains(user.Content, "Kestrune Task")) {
      base -= 4;
    }
    result.Candidate =
        kestruneTranscriptCandidateForLine(runtime, preferredRuntime, path, lineNumber,
                                           meta.SessionID, meta.CWD, base, contentMessage);
    return result;
  }
  // The id appears in the line but not in a user turn's content, for instance in metadata or
  // another kind of turn, so the base is 50.
  result.Candidate = kestruneTranscriptCandidateForLine(
      runtime, preferredRuntime, path, lineNumber, meta.SessionID, meta.CWD, 50, mentionsMessage);
  return result;
}

kestruneTranscriptLineMeta kestruneTranscriptLineMetadata(const SortedJSON& line,
                                                          std::string_view runtime) {
  kestruneTranscriptLineMeta meta;
  meta.SessionID = jsonPathString(line, {"sessionId"});
  meta.CWD = jsonPathString(line, {"cwd"});
  // "codex" lines may carry these under payload. Top-level sessionId and cwd still win when
  // present, and payload.id wins over payload.session_id.
  if (runtime == kTranscriptRuntimeCodex) {
    if (meta.SessionID.empty()) meta.SessionID = jsonPathString(line, {"payload", "id"});
    if (meta.SessionID.empty()) meta.SessionID = jsonPathString(line, {"payload", "session_id"});
    if (meta.CWD.empty()) meta.CWD = jsonPathString(line, {"payload", "cwd"});
  }
  return meta;
}

bool kestruneTranscriptLineIsToolNoise(const SortedJSON& line) {
  for (const std::string& type :
       {jsonPathString(line, {"type"}), jsonPathString(line, {"payload", "type"})}) {
    if (type == "tool_result" || type == "function_call" || type == "function_call_output") {
      return true;
    }
  }
  return false;
}

kestruneTranscriptUserContent kestruneTranscriptLineUserContent(const SortedJSON& line,
                                                                std::string_view runtime) {
  kestruneTranscriptUserContent out;
  // Names the member holding the user turn: message for "claude", payload for "codex". Any other
  // runtime never yields user content.
  const char* holder = nullptr;
  if (runtime == kTranscriptRuntimeClaude) {
    if (jsonPathString(line, {"type"}) == "user" &&
        jsonPathString(line, {"message", "role"}) == "user") {
      holder = "message";
    }
  } else if (runtime == kTranscriptRuntimeCodex) {
    if (jsonPathString(line, {"type"}) == "response_item" &&
        jsonPathString(line, {"payload", "type"}) == "message" &&
        jsonPathString(line, {"payload", "role"}) == "user") {
      holder = "payload";
    }
  }
  if (holder == nullptr) return out;
  out.IsUser = true;
  const SortedJSON* turn = member(line, holder);
  // A user turn without content keeps IsUser set with empty Content, which can match no id.
  if (const SortedJSON* content = turn ? member(*turn, "content") : nullptr) {
    out.Content = jsonValueText(*content);
  }
  return out;
}

// Steps through the keys one member at a time. A missing key, a non-object along the way, or a
// value at the end that is not a string all give "". A string result is trimmed.
std::string jsonPathString(const SortedJSON& value, std::initializer_list<std::string_view> keys) {
  const SortedJSON* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) return "";
  }
  if (!at->is_string()) return "";
  return std::string(TrimUnicodeSpace(at->get_ref<const std::string&>()));
}

std::string jsonValueText(const SortedJSON& value) {
  auto joinNonEmpty = [](std::vector<std::string> parts) {
    std::string out;
    bool first = true;
    for (std::string& part : parts) {
      // Empty parts are skipped so no blank lines appear. For instance, ["a","",{"x":1}] gives
      // "a\n1".
      if (part.empty()) continue;
      if (!first) out += '\n';
      out += part;
      first = false;
    }
    return out;
  };
  switch (value.type()) {
    case SortedJSON::value_t::string:
      // Returned untrimmed, unlike jsonPathString.
      return value.get_ref<const std::string&>();
    case SortedJSON::value_t::array: {
      std::vector<std::string> parts;
      for (const SortedJSON& element : value) parts.push_back(jsonValueText(element));
      return joinNonEmpty(std::move(parts));
    }
    case SortedJSON::value_t::object: {
      // An object with a string text, or else a string content, gives just that string:
      // {"type":"text","text":"hi"} gives "hi".
      for (const char* key : {"text", "content"}) {
        const SortedJSON* part = member(value, key);
        if (part != nullptr && part->is_string()) return part->get_ref<const std::string&>();
      }
      std::vector<std::string> parts;
      for (const SortedJSON& element : value) parts.push_back(jsonValueText(element));
      // Otherwise the texts of all member values are sorted by text before joining.
      std::sort(parts.begin(), parts.end());
      return joinNonEmpty(std::move(parts));
    }
    case SortedJSON::value_t::boolean:
    case SortedJSON::value_t::number_integer:
    case SortedJSON::value_t::number_unsigned:
    case SortedJSON::value_t::number_float:
      return EncodeJSON(value);
    default:
      // null, and any type not listed above, gives "".
      return "";
  }
}

}  // namespace vantle::bus
