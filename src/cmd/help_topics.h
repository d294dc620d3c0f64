// `vantle help [command]` topics and the long-form `vantle docs` guide. All
// text is built into the program; nothing here needs a home, a daemon or the
// network.
#ifndef VANTLE_CMD_HELP_TOPICS_H_
#define VANTLE_CMD_HELP_TOPICS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// One help topic: a command word with its summary, ways of calling, when to
// use it, further notes, example command lines and related topic names.
struct cliHelpTopic {
  std::string Name;
  std::string Summary;
  std::vector<std::string> Usage;
  std::vector<std::string> When;
  std::vector<std::string> Notes;
  std::vector<std::string> Examples;
  std::vector<std::string> Related;
};

// The 16 topics keyed by name; built once, never changed.
const std::map<std::string, cliHelpTopic, std::less<>>& helpTopics();
// Alternative topic names (already canonical) and the topic each stands for.
const std::map<std::string, std::string, std::less<>>& helpTopicAliases();
// The order of the topics in the docs guide's command reference.
const std::vector<std::string>& helpTopicOrder();

// `vantle help`, given the arguments after `help`: the usage text, one topic in
// plain text, or an error for an unknown topic or more than one argument.
Status runHelp(CommandEnv& cli, const std::vector<std::string>& args);
// `vantle docs`, given the arguments after `docs`: the whole guide, or the
// short `docs` topic for a lone "--help"/"-h"; any other argument fails.
Status runDocs(CommandEnv& cli, const std::vector<std::string>& args);

// Normalises a query: trimmed, lower-cased, without a leading "vantle " and
// then "vantle-", and cut to its first word when it holds a blank.
std::string canonicalHelpTopic(std::string_view query);
// The topic a query names after canonicalisation and aliases; nullptr when
// none. The pointer refers into helpTopics() and stays valid.
const cliHelpTopic* lookupHelpTopic(std::string_view query);

// The plain-text form of a topic, trimmed at both ends.
std::string formatHelpTopic(const cliHelpTopic& topic);
// The Markdown form of a topic (a "### " heading and bold section titles),
// ending with its Related line and a line feed.
std::string formatMarkdownTopic(const cliHelpTopic& topic);

// The whole docs guide, trimmed at both ends.
std::string cliDocs();
// The names of helpTopics() (never the aliases) in ascending byte order.
std::vector<std::string> knownHelpTopics();

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_HELP_TOPICS_H_
