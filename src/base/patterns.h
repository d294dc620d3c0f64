// The fixed patterns that identifiers, handles, names and tmux targets are
// checked against. Built once per process and read-only afterwards.
#ifndef VANTLE_BASE_PATTERNS_H_
#define VANTLE_BASE_PATTERNS_H_

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace vantle {

// A compiled regular expression (RE2 syntax, UTF-8). The engine is only seen
// by patterns.cc; callers match through MatchesWhole and MatchesAnywhere.
class Pattern {
 public:
  explicit Pattern(const std::string& regex);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

 private:
  friend bool MatchesWhole(const Pattern& pattern, std::string_view text);
  friend bool MatchesAnywhere(const Pattern& pattern, std::string_view text);
  std::unique_ptr<const re2::RE2> re_;
};

struct PatternTable {
  PatternTable();
  Pattern capabilityTokenPattern;
  Pattern messageIDPattern;
  Pattern eventIDPattern;
  Pattern operationIDPattern;
  Pattern sessionIDPattern;
  Pattern generationIDPattern;
  Pattern botNamePattern;
  Pattern profileHandlePattern;
  Pattern docSlugPattern;
  Pattern notificationIDPattern;
  Pattern claimIDPattern;
  Pattern kestruneRunIDPattern;
  Pattern socketRequestIDPattern;
  Pattern messageCursorPattern;
  Pattern refKeyPattern;
  Pattern secretRefKeyPattern;
  Pattern tmuxSessionNamePattern;
  Pattern tmuxPaneTargetPattern;
};

// The process-wide table, compiled on first use (thread-safe).
const PatternTable& Patterns();

// True when the whole of text matches pattern. "$" is the end of the text: a
// trailing newline never matches.
bool MatchesWhole(const Pattern& pattern, std::string_view text);
// True when pattern matches anywhere in text.
bool MatchesAnywhere(const Pattern& pattern, std::string_view text);

}  // namespace vantle

#endif  // VANTLE_BASE_PATTERNS_H_
