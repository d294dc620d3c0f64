// The fixed patterns that identifiers, handles, names and tmux targets are
// checked against. Built once per process and read-only afterwards.
#ifndef VANTLE_BASE_PATTERNS_H_
#define VANTLE_BASE_PATTERNS_H_

#include <string_view>

#include <re2/re2.h>

namespace vantle {

struct PatternTable {
  PatternTable();
  RE2 capabilityTokenPattern;
  RE2 messageIDPattern;
  RE2 eventIDPattern;
  RE2 operationIDPattern;
  RE2 sessionIDPattern;
  RE2 generationIDPattern;
  RE2 botNamePattern;
  RE2 profileHandlePattern;
  RE2 docSlugPattern;
  RE2 notificationIDPattern;
  RE2 claimIDPattern;
  RE2 kestruneRunIDPattern;
  RE2 socketRequestIDPattern;
  RE2 messageCursorPattern;
  RE2 refKeyPattern;
  RE2 secretRefKeyPattern;
  RE2 tmuxSessionNamePattern;
  RE2 tmuxPaneTargetPattern;
};

// The process-wide table, compiled on first use (thread-safe).
const PatternTable& Patterns();

// True when the whole of text matches pattern. "$" is the end of the text: a
// trailing newline never matches.
bool MatchesWhole(const RE2& pattern, std::string_view text);
// True when pattern matches anywhere in text.
bool MatchesAnywhere(const RE2& pattern, std::string_view text);

}  // namespace vantle

#endif  // VANTLE_BASE_PATTERNS_H_
