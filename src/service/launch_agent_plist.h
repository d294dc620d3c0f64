// The launchd property list of the daemon's agent: 33 lines of XML, nested by
// tabs, every key and string escaped.
#ifndef VANTLE_SERVICE_LAUNCH_AGENT_PLIST_H_
#define VANTLE_SERVICE_LAUNCH_AGENT_PLIST_H_

#include <string>
#include <string_view>

#include "service/service_config.h"

namespace vantle::service {

// text escaped for XML character data and attribute values: & < > " ' as
// &amp; &lt; &gt; &#34; &#39;, tab, line feed and carriage return as &#x9;
// &#xA; &#xD;; a byte that is not valid UTF-8 and a character outside the
// XML 1.0 range become U+FFFD; everything else is copied.
std::string xmlText(std::string_view text);

// Appends depth tabs, <key>KEY</key> and a line feed, then depth tabs,
// <string>VALUE</string> and a line feed, both escaped by xmlText.
void writePlistStringIndented(std::string& b, std::string_view key, std::string_view value,
                              int depth);
// writePlistStringIndented at depth 1.
void writePlistString(std::string& b, std::string_view key, std::string_view value);

// The property list of cfg: Label, ProgramArguments, VANTLE_HOME in
// EnvironmentVariables, WorkingDirectory, the two log paths, ProcessType
// Background, RunAtLoad and KeepAlive. Each line ends in a line feed.
std::string buildLaunchAgentPlist(const launchAgentConfig& cfg);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_LAUNCH_AGENT_PLIST_H_
