#include "core/runtime_command_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "base/secret.h"
#include "base/unicode_space.h"
#include "base/unique_fd.h"

namespace vantle::bus {
namespace {

constexpr std::string_view kShellTokenTrim = " \t'\"`;(){}";

std::vector<std::string> whiteSpaceFields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::string_view(" \t\n\v\f\r").find(text[i]) != std::string_view::npos) ++i;
    size_t start = i;
    while (i < text.size() && std::string_view(" \t\n\v\f\r").find(text[i]) == std::string_view::npos) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string joinBlank(std::span<const std::string> words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool hasSlash(std::string_view w) { return w.find('/') != std::string_view::npos; }

// The first bytes of the file at path, or "" when it cannot be opened or read.
std::string readScriptHead(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  std::string out(kRuntimeScriptReadLimit, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

bool isSafePaneCommandName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string_view::npos) return false;
  return !containsSecretValue(name);
}

namespace {

// True for sh, bash, dash, ksh and zsh.
bool isShellInterpreter(std::string_view name) {
  return name == "sh" || name == "bash" || name == "dash" || name == "ksh" || name == "zsh";
}

// word without the blanks, tabs, quotes, backquotes and ";(){}" at its ends.
std::string_view trimShellToken(std::string_view word) {
  size_t start = word.find_first_not_of(kShellTokenTrim);
  if (start == std::string_view::npos) return {};
  size_t end = word.find_last_not_of(kShellTokenTrim);
  return word.substr(start, end - start + 1);
}

}  // namespace

std::vector<std::string> splitShellFields(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  bool escaped = false;
  char quote = 0;
  // Byte by byte: every character with a meaning here is ASCII, and the bytes
  // of a multi-byte UTF-8 character never are, so they are copied unchanged.
  for (char c : line) {
    if (escaped) {
      current += c;
      escaped = false;
      continue;
    }
    if (c == '\\' && quote != '\'') {
      escaped = true;
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    current += c;
  }
  if (escaped) current += '\\';
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

namespace {

// The program an env command line runs, given the words after "env":
// assignments and env's own options (with their values, and the program of a
// split string) are passed over; "" when none is named.
std::string envCommandName(std::span<const std::string> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = trimShellToken(words[i]);
    if (w.empty()) continue;
    if (w.find('=') != std::string_view::npos && !w.starts_with("-")) continue;
    if (w == "-a" || w == "--argv0" || w == "-C" || w == "--chdir" || w == "-u" || w == "--unset") {
      ++i;
      continue;
    }
    if (w.starts_with("-a") || w.starts_with("--argv0=") || w.starts_with("-C") ||
        w.starts_with("--chdir=") || w.starts_with("-u") || w.starts_with("--unset=")) {
      continue;
    }
    if (w == "-S" || w == "--split-string") {
      if (i + 1 >= words.size()) continue;
      const std::vector<std::string> split = splitShellFields(trimShellToken(words[i + 1]));
      if (std::string name = envCommandName(split); !name.empty()) return name;
      if (std::string name = envCommandName(words.subspan(i + 1)); !name.empty()) return name;
      continue;
    }
    if (w.starts_with("--split-string=")) {
      const std::string_view value =
          TrimUnicodeSpace(w.substr(std::string_view("--split-string=").size()));
      if (std::string name = envCommandName(splitShellFields(value)); !name.empty()) return name;
      continue;
    }
    if (w.starts_with("-S")) {
      const std::string joined = std::string(w.substr(2)) + " " + joinBlank(words.subspan(i + 1));
      const std::string_view value = trimShellToken(TrimUnicodeSpace(joined));
      if (std::string name = envCommandName(splitShellFields(value)); !name.empty()) return name;
      continue;
    }
    if (w.starts_with("-")) continue;
    if (w.starts_with("$") && !hasSlash(w)) continue;
    return BaseName(w);
  }
  return "";
}

// The program an exec line runs, given the words after "exec": exec's
// options (and the name given by -a) and bare variables are passed over; an
// env program is looked through. "" when none is named.
std::string shellExecCommandName(std::span<const std::string> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = trimShellToken(words[i]);
    if (w.empty() || w.find('=') != std::string_view::npos) continue;
    if (w.starts_with("-")) {
      if (w == "-a") ++i;
      continue;
    }
    if (w.starts_with("$") && !hasSlash(w)) continue;
    std::string name = BaseName(w);
    if (name != "env") return name;
    std::string program = envCommandName(words.subspan(i + 1));
    return program.empty() ? "env" : program;
  }
  return "";
}

// The programs a shell wrapper script execs, in order of first appearance,
// each once and only when it is a safe pane command name. Comment lines are
// skipped and only the first exec of a line counts.
std::vector<std::string> shellWrapperExecCommandNames(std::string_view script) {
  std::vector<std::string> names;
  while (!script.empty()) {
    const size_t eol = script.find('\n');
    std::string_view line = script.substr(0, eol);
    script = eol == std::string_view::npos ? std::string_view() : script.substr(eol + 1);
    line = TrimUnicodeSpace(line);
    if (line.empty() || line.starts_with("#")) continue;
    const std::vector<std::string> words = splitShellFields(line);
    auto exec = std::find_if(words.begin(), words.end(),
                             [](const std::string& w) { return trimShellToken(w) == "exec"; });
    if (exec == words.end()) continue;
    const std::span<const std::string> rest(std::next(exec), words.end());
    std::string name = shellExecCommandName(rest);
    if (!isSafePaneCommandName(name)) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::vector<std::string> runtimeScriptCommandNames(const std::string& path) {
  const std::string text = readScriptHead(path);
  const std::string_view first = TrimUnicodeSpace(std::string_view(text).substr(0, text.find('\n')));
  if (!first.starts_with("#!")) return {};
  const std::vector<std::string> fields = whiteSpaceFields(TrimUnicodeSpace(first.substr(2)));
  if (fields.empty()) return {};
  const std::string interpreter = BaseName(fields.front());
  const std::span<const std::string> args(std::next(fields.begin()), fields.end());
  if (interpreter == "env") {
    std::string program = envCommandName(args);
    if (program.empty()) return {"env"};
    if (isShellInterpreter(program)) {
      std::vector<std::string> wrapped = shellWrapperExecCommandNames(text);
      if (!wrapped.empty()) return wrapped;
    }
    return {"env", program};
  }
  if (isShellInterpreter(interpreter)) {
    std::vector<std::string> wrapped = shellWrapperExecCommandNames(text);
    if (!wrapped.empty()) return wrapped;
  }
  return {interpreter};
}

}  // namespace vantle::bus
