/*
 * Tests the help topic tables, how a query is canonicalised and looked up, the plain-text and
 * Markdown forms of a topic, and the `help` and `docs` commands. Each command runs through Invoke,
 * which hands the handler a CommandEnv that writes into string streams and has a fixed empty
 * environment, then captures the status and both streams. Command tests build their expected
 * output from the same formatting functions plus one line feed, so they check which text is
 * chosen. FormsOfATopic and GuideLayout pin the exact layout.
 */
#include "cmd/help_topics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace help_topics_test {

struct Outcome {
  Status status;
  std::string out;
  std::string err;
};

// A template, so runHelp and runDocs can be passed by name. The empty fixed environment keeps
// VANTLE_* variables on the test machine from changing any output.
template <typename Handler>
Outcome Invoke(Handler handler, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  CommandEnv cli{out, err, Environment::Fixed({})};
  Status status = handler(cli, args);
  return {std::move(status), out.str(), err.str()};
}

// Canonicalisation happens before alias lookup: "daemon" stays "daemon" and only then maps to bus.
// A worked case: "  \tVANTLE vantle-Messages  " is trimmed and lower-cased, loses "vantle " and
// then "vantle-", and becomes "messages".
TEST(HelpTopicsTest, QueriesResolveThroughCanonicalFormAndAliases) {
  struct Case {
    std::string query;
    std::string canonical;
    std::string topic;  // "" when no topic is found
  };
  // "bus\trun" is looked up whole because a tab is not the blank that cuts a query to its first
  // word. "vantle" keeps its name because the prefix that is removed is "vantle " with a space.
  const std::vector<Case> cases = {
      {"Vantle Bus Run", "bus", "bus"},
      {"daemon", "daemon", "bus"},
      {"vantle-bus", "bus", "bus"},
      {"bus run", "bus", "bus"},
      {"  \tVANTLE vantle-Messages  ", "messages", "messages"},
      {"vantle   sync now\tx", "sync", "sync"},
      {"bots", "bots", "kestrune"},
      {"bot", "bot", "kestrune"},
      {"help", "help", "docs"},
      {"doc", "doc", "docs"},
      {"notifications", "notifications", "messages"},
      {"secret", "secret", "secrets"},
      {"bus\trun", "bus\trun", ""},  // no blank: looked up whole
      {"vantle", "vantle", ""},
      {"local daemon", "local", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(canonicalHelpTopic(c.query), c.canonical);
    const cliHelpTopic* topic = lookupHelpTopic(c.query);
    if (c.topic.empty()) {
      EXPECT_EQ(topic, nullptr);
    } else {
      ASSERT_NE(topic, nullptr);
      EXPECT_EQ(topic->Name, c.topic);
    }
  }
}

// Sorting a copy of helpTopicOrder and comparing it with the sorted names proves the order lists
// each of the 16 topics exactly once.
TEST(HelpTopicsTest, TablesAreConsistent) {
  std::vector<std::string> known = knownHelpTopics();
  ASSERT_EQ(known.size(), 16u);
  EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
  std::vector<std::string> order = helpTopicOrder();
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, known);
  for (const auto& [alias, target] : helpTopicAliases()) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(helpTopics().count(alias), 0u) << "an alias never shadows a topic";
    EXPECT_EQ(helpTopics().count(target), 1u);
  }
  for (const auto& [name, topic] : helpTopics()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(topic.Name, name);
    for (const std::string& line : topic.Usage) {
      // A usage line may begin by setting the variable the command reads.
      EXPECT_TRUE(line.starts_with("vantle ") ||
                  line.starts_with("VANTLE_LIBRARY_SYNC_KEY=... vantle "))
          << line;
      // No usage line may hold an escaped pipe; FormsOfATopic shows "a|b" passing unchanged into
      // the Markdown backticks.
      EXPECT_EQ(line.find("\\|"), std::string::npos) << line;
    }
    // "help" is accepted in Related even though it is not a topic, because it is an alias of docs.
    for (const std::string& related : topic.Related) {
      EXPECT_TRUE(related == "help" || helpTopics().count(related) == 1) << related;
    }
  }
  const std::string base(kDefaultBaseURL);
  EXPECT_EQ(helpTopics().at("sync").Usage.at(1),
            "VANTLE_LIBRARY_SYNC_KEY=... vantle sync login --api-key-env [--base-url " + base +
                "] [--root ~/Vantle\\ Docs]");
  EXPECT_EQ(helpTopics().at("mcp").Usage.at(0),
            "vantle mcp run --profile <handle> [--home ~/.vantle] [--base-url " + base + "]");
}

// Related lists are compared in order. Each formatted form must have a Notes or Examples section
// exactly when that list is non-empty.
TEST(HelpTopicsTest, ListSizesPerTopic) {
  struct Case {
    std::string name;
    size_t usage, when, notes, examples;
    std::vector<std::string> related;
  };
  const std::vector<Case> cases = {
      {"docs", 1, 2, 1, 0, {"help"}},
      {"run", 3, 2, 3, 3, {"messages", "activity", "runtime", "bus"}},
      {"messages", 5, 2, 3, 3, {"run", "activity", "bus", "diagnose"}},
      {"activity", 1, 1, 2, 1, {"run", "messages"}},
      {"bus", 8, 2, 3, 3, {"doctor", "run", "messages", "sync"}},
      {"doctor", 1, 2, 3, 2, {"diagnose", "bus", "plugin"}},
      {"diagnose", 1, 2, 4, 2, {"doctor", "bus", "messages"}},
      {"sync", 2, 2, 3, 3, {"bus", "doctor"}},
      {"secrets", 2, 1, 2, 2, {"run", "kestrune"}},
      {"mcp", 1, 1, 1, 1, {"doctor", "run"}},
      {"kestrune", 3, 1, 1, 3, {"sync", "run", "secrets"}},
      {"sessions", 2, 1, 1, 0, {"run", "messages", "kestrune"}},
      {"runtime", 2, 1, 0, 0, {"run", "sessions"}},
      {"plugin", 1, 1, 1, 0, {"doctor"}},
      {"upgrade", 1, 1, 1, 0, {"doctor", "bus"}},
      {"uninstall", 1, 1, 1, 0, {"doctor", "bus", "sync"}},
  };
  // Together with at(), which throws on a missing name, the equal sizes mean the cases cover every
  // topic.
  ASSERT_EQ(cases.size(), helpTopics().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cliHelpTopic& topic = helpTopics().at(c.name);
    EXPECT_EQ(topic.Usage.size(), c.usage);
    EXPECT_EQ(topic.When.size(), c.when);
    EXPECT_EQ(topic.Notes.size(), c.notes);
    EXPECT_EQ(topic.Examples.size(), c.examples);
    EXPECT_EQ(topic.Related, c.related);
    const std::string text = formatHelpTopic(topic);
    EXPECT_EQ(text.find("\nExamples:\n") != std::string::npos, c.examples > 0);
    EXPECT_EQ(text.find("\nNotes:\n") != std::string::npos, c.notes > 0);
    const std::string markdown = formatMarkdownTopic(topic);
    EXPECT_EQ(markdown.find("**Examples**") != std::string::npos, c.examples > 0);
    EXPECT_EQ(markdown.find("**Notes**") != std::string::npos, c.notes > 0);
  }
  // The "--" in this example passes the runtime's own flag through unchanged.
  const std::vector<std::string> run = helpTopics().at("run").Examples;
  EXPECT_NE(std::find(run.begin(), run.end(),
                      "vantle run --runtime claude --profile yourhandle.reviewer -- "
                      "--dangerously-skip-permissions"),
            run.end());
  EXPECT_EQ(helpTopics().at("mcp").Examples,
            std::vector<std::string>{"vantle mcp run --profile yourhandle.reviewer"});
}

// The plain form is the title "vantle <Name>", the summary, and two-space-indented sections
// separated by blank lines, with no final line feed. The Markdown form puts backticks around
// usage, example and related entries but not around "Use when" or notes.
TEST(HelpTopicsTest, FormsOfATopic) {
  cliHelpTopic topic{
      .Name = "demo",
      .Summary = "A demo.",
      .Usage = {"vantle demo a|b", "vantle demo c"},
      .When = {"Testing."},
      .Related = {"run", "bus"},
  };
  EXPECT_EQ(formatHelpTopic(topic),
            "vantle demo\n\nA demo.\n\nUsage:\n  vantle demo a|b\n  vantle demo c\n\n"
            "Use when:\n  Testing.\n\nRelated: run, bus");
  EXPECT_EQ(formatMarkdownTopic(topic),
            "### vantle demo\n\nA demo.\n\n**Usage**\n\n- `vantle demo a|b`\n- `vantle demo c`\n\n"
            "**Use when**\n\n- Testing.\n\nRelated: `run`, `bus`.\n");

  // Notes and Examples come between "Use when" and Related. With Related empty, the plain text
  // ends at the examples, and the Markdown ends with the blank line of the last section.
  topic.Notes = {"A note."};
  topic.Examples = {"vantle demo x"};
  topic.Related.clear();
  EXPECT_EQ(formatHelpTopic(topic),
            "vantle demo\n\nA demo.\n\nUsage:\n  vantle demo a|b\n  vantle demo c\n\n"
            "Use when:\n  Testing.\n\nNotes:\n  A note.\n\nExamples:\n  vantle demo x");
  EXPECT_EQ(formatMarkdownTopic(topic),
            "### vantle demo\n\nA demo.\n\n**Usage**\n\n- `vantle demo a|b`\n- `vantle demo c`\n\n"
            "**Use when**\n\n- Testing.\n\n**Notes**\n\n- A note.\n\n"
            "**Examples**\n\n- `vantle demo x`\n\n");

  // The runtime topic has neither notes nor examples: "Use when" runs into "Related".
  const std::string runtime = formatHelpTopic(helpTopics().at("runtime"));
  EXPECT_TRUE(runtime.starts_with(
      "vantle runtime\n\nInspect or stop transient runtimes launched with `vantle run`.\n\n"
      "Usage:\n  vantle runtime status|list --profile <handle> [--home ~/.vantle]\n"))
      << runtime;
  // The tail is built from the topic's own When text, so only the joining is pinned and the
  // wording is not.
  const std::string tail =
      "\n  " + helpTopics().at("runtime").When.at(0) + "\n\nRelated: run, sessions";
  EXPECT_TRUE(runtime.ends_with(tail)) << runtime;
}

// A leading -h or --help prints the usage even when more arguments follow, as {"-h", "bus"} shows.
// Topic arguments are canonicalised exactly like lookupHelpTopic queries.
TEST(HelpCommandTest, PrintsUsageOrOneTopic) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, cliUsage() + "\n"},
      {{"--help"}, cliUsage() + "\n"},
      {{"-h", "bus"}, cliUsage() + "\n"},
      {{"Vantle Bus Run"}, formatHelpTopic(helpTopics().at("bus")) + "\n"},
      {{"bots"}, formatHelpTopic(helpTopics().at("kestrune")) + "\n"},
      {{"help"}, formatHelpTopic(helpTopics().at("docs")) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Invoke(runHelp, c.args);
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(Invoke(runHelp, {"bus"})
                  .out.starts_with("vantle bus\n\nManage the local authenticated daemon and its "
                                   "embedded SQLite state.\n\n"
                                   "Usage:\n"));
}

// The unknown-topic message quotes the raw argument with escapes, so a tab shows as \t, and lists
// the known topics after a blank line. Two arguments fail on usage even when the second is -h.
TEST(HelpCommandTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::string known =
      "Known topics: activity, bus, diagnose, docs, doctor, kestrune, mcp, "
      "messages, plugin, run, runtime, secrets, sessions, sync, uninstall, "
      "upgrade";
  const std::vector<Case> cases = {
      {{"nope"}, "unknown help topic \"nope\"\n\n" + known},
      {{"Bus\tRun"}, "unknown help topic \"Bus\\tRun\"\n\n" + known},
      {{"bus", "run"}, "usage: vantle help [command]"},
      {{"nope", "-h"}, "usage: vantle help [command]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Invoke(runHelp, c.args);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), c.text);
    EXPECT_EQ(r.out, "");
  }
}

// Only a single -h or --help selects the short topic. Any other arguments fail with the same
// refusal and print nothing, including an empty string, a repeated flag, or a flag followed by an
// argument.
TEST(DocsCommandTest, GuideOrShortTopic) {
  const std::string shortTopic = formatHelpTopic(helpTopics().at("docs")) + "\n";
  for (const std::string flag : {"-h", "--help"}) {
    Outcome r = Invoke(runDocs, {flag});
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.out, shortTopic);
  }
  Outcome whole = Invoke(runDocs, {});
  ASSERT_TRUE(whole.status.has_value());
  EXPECT_EQ(whole.out, cliDocs() + "\n");

  const std::string refusal =
      "vantle docs does not accept positional arguments; run `vantle help <command>` for a "
      "focused topic";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h", "x"}, {"bus"}, {"--help", "--help"}, {""}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = Invoke(runDocs, args);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), refusal);
    EXPECT_EQ(r.out, "");
  }
}

TEST(DocsCommandTest, GuideLayout) {
  const std::string docs = cliDocs();
  ASSERT_TRUE(docs.starts_with("# Vantle CLI Docs\n\n"));
  // The guide is trimmed, and no "\n\n\n" means it never has two blank lines in a row.
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(docs.back())));
  EXPECT_EQ(docs.find("\n\n\n"), std::string::npos);

  // Sections in order, each heading followed by an empty line.
  size_t at = 0;
  for (const std::string heading :
       {"\n## Mental Model\n\n", "\n## Fast Path For Live Agents\n\n```bash\n",
        "\n## Doctor vs Diagnose\n\n", "\n## Work Unit Lifecycle\n\n1. ",
        "\n## Command Reference\n\n### vantle docs\n\n"}) {
    // Each search starts where the previous heading ended, so the sections must appear in this
    // order.
    size_t found = docs.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found + heading.size();
  }
  EXPECT_NE(docs.find("# When the daemon nudges the runtime:\n"
                      "vantle messages receive --profile yourhandle.agent-name msg_...\n"
                      "# Do the requested work through Vantle REST/API or web UI, then:\n"
                      "vantle messages ack --profile yourhandle.agent-name msg_...\n```\n\n"),
            std::string::npos);

  // Every topic of the reference order, in that order, each after an empty line.
  at = docs.find("## Command Reference\n");
  for (const std::string& name : helpTopicOrder()) {
    const std::string block = "\n\n" + formatMarkdownTopic(helpTopics().at(name));
    size_t found = docs.find(block, at);
    ASSERT_NE(found, std::string::npos) << name;
    // Each Markdown block ends in a line feed, and that line feed plus the next one form the
    // "\n\n" of the next search. Setting at one before the block's end lets the two overlap.
    at = found + block.size() - 1;  // the line feed ending the block starts the next gap
  }
  // Moving past the last block's own line feed lands on the "\n" that opens the environment
  // heading.
  ++at;
  const std::string envHeading = "\n## Environment Variables\n\n";
  ASSERT_EQ(docs.compare(at, envHeading.size(), envHeading), 0);
  at += envHeading.size();
  for (const std::string var :
       {"VANTLE_HOME", "VANTLE_BASE_URL", "VANTLE_PROFILE", "VANTLE_RUNTIME_RUN",
        "VANTLE_LOCAL_SYNC_ROOT", "VANTLE_LOCAL_DOCS_ROOT", "VANTLE_LIBRARY_SYNC_KEY",
        "VANTLE_CLI_PACKAGE"}) {
    const std::string bullet = "- `" + var + "`: ";
    ASSERT_EQ(docs.compare(at, bullet.size(), bullet), 0) << var;
    // Each variable's bullet must fit on one line, and the variables must come in this fixed
    // order.
    at = docs.find('\n', at) + 1;
  }
  // 23 is the length of "\n## Local File Safety\n\n".
  ASSERT_EQ(docs.compare(at, 23, "\n## Local File Safety\n\n"), 0);
  at += 23;
  int bullets = 0;
  // The rest of the guide must be exactly three "- " bullets. The last one has no line feed
  // because the guide is trimmed, so the npos branch ends the loop.
  while (at < docs.size()) {
    EXPECT_EQ(docs.compare(at, 2, "- "), 0);
    ++bullets;
    size_t end = docs.find('\n', at);
    at = end == std::string::npos ? docs.size() : end + 1;
  }
  EXPECT_EQ(bullets, 3);
}

}  // namespace help_topics_test
}  // namespace vantle::cmd
