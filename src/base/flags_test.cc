/*
 * Table-driven tests for the flag set and for interspersed parsing. Each case builds a fresh flag
 * set, so recorded changes, leftover arguments and output cannot carry over from one case to the
 * next. After a successful parse a case checks each flag's rendered value, the names Visit reports
 * as given, the leftover Args(), and that nothing was written. Error cases check the returned
 * message and that the output starts with that same message followed by the listing. The
 * interspersed tests check flagArgName on its own, then the reordering, then the whole parse
 * through parseInterspersedFlags.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace vantle {
namespace flags_test {

using namespace std::chrono_literals;

// A flag set of every kind, reporting into a string.
struct TestSet {
  // out is declared before fs, so it is constructed first; fs keeps a reference to it from
  // construction on.
  std::ostringstream out;
  FlagSet fs{"vantle test", out};
  std::string* home = fs.String("home", "", "Vantle home directory");
  bool* verbose = fs.Bool("v", false, "verbose");
  int64_t* limit = fs.Int("limit", 0, "maximum messages to return");
  vantle::Duration* timeout = fs.Duration("timeout", 1s, "wait timeout");
  stringListFlag to;
  // Var is called in the constructor body, after every member, including to, has been constructed.
  TestSet() { fs.Var(to, "to", "recipient; repeatable"); }

  // The current value of each flag, as the listing would render it.
  std::map<std::string, std::string> Values() const {
    std::map<std::string, std::string> m;
    // VisitAll covers flags that were not given too, so they render their defaults, e.g. timeout
    // renders "1s".
    fs.VisitAll([&](const Flag& f) { m[f.Name] = f.Value->String(); });
    return m;
  }
  std::vector<std::string> Changed() const {
    std::vector<std::string> names;
    // Visit yields only the flags given since construction, sorted by name, which is the order
    // each case's changed list is written in.
    fs.Visit([&](const Flag& f) { names.push_back(f.Name); });
    return names;
  }
};

TEST(FlagSetTest, ParsesSyntax) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::map<std::string, std::string> want;  // flag name -> String() after parsing
    std::vector<std::string> changed;
    std::vector<std::string> rest;
  };
  // Cases to note: "-home" takes "-v" as its value, so v stays false; a bool never takes the next
  // word, so "false" becomes the first positional; 0x1F is 1*16+15 = 31 and 017 is 1*8+7 = 15; in
  // the last case the multi-byte sequences at both ends of the third value are trimmed as white
  // space, while its inner space stays.
  const Case cases[] = {
      {"single dash, next arg", {"-home", "/h", "x"}, {{"home", "/h"}}, {"home"}, {"x"}},
      {"double dash, =value", {"--home=/h"}, {{"home", "/h"}}, {"home"}, {}},
      {"empty =value", {"-home=", "x"}, {{"home", ""}}, {"home"}, {"x"}},
      {"value holds '='", {"--home=a=b"}, {{"home", "a=b"}}, {"home"}, {}},
      {"value may begin with a dash", {"-home", "-v"}, {{"home", "-v"}, {"v", "false"}}, {"home"}, {}},
      {"bool takes no separate value", {"--v", "false"}, {{"v", "true"}}, {"v"}, {"false"}},
      {"bool =false", {"-v=false"}, {{"v", "false"}}, {"v"}, {}},
      {"bool =1", {"-v=1"}, {{"v", "true"}}, {"v"}, {}},
      {"bool =F", {"--v=F"}, {{"v", "false"}}, {"v"}, {}},
      {"stops at first non-flag", {"a", "-v", "--home", "/h"}, {{"v", "false"}, {"home", ""}}, {},
       {"a", "-v", "--home", "/h"}},
      {"-- is consumed and stops", {"-v", "--", "-home", "x"}, {{"v", "true"}}, {"v"}, {"-home", "x"}},
      {"second -- is positional", {"--", "--"}, {}, {}, {"--"}},
      {"lone - is positional", {"-", "-v"}, {{"v", "false"}}, {}, {"-", "-v"}},
      {"empty argument is positional", {"", "-v"}, {{"v", "false"}}, {}, {"", "-v"}},
      {"last value wins", {"-home", "a", "-home", "b"}, {{"home", "b"}}, {"home"}, {}},
      {"int decimal", {"-limit", "-5"}, {{"limit", "-5"}}, {"limit"}, {}},
      {"int hex", {"-limit=0x1F"}, {{"limit", "31"}}, {"limit"}, {}},
      {"int octal", {"-limit=017"}, {{"limit", "15"}}, {"limit"}, {}},
      {"int underscores", {"-limit=1_000"}, {{"limit", "1000"}}, {"limit"}, {}},
      {"int max", {"-limit=9223372036854775807"}, {{"limit", "9223372036854775807"}}, {"limit"}, {}},
      {"int min", {"-limit=-9223372036854775808"}, {{"limit", "-9223372036854775808"}}, {"limit"}, {}},
      {"duration", {"-timeout", "750ms"}, {{"timeout", "750ms"}}, {"timeout"}, {}},
      {"duration default", {}, {{"timeout", "1s"}}, {}, {}},
      {"list trims and repeats", {"-to", " a\t", "--to=b", "-to", "\xc2\xa0" "c d\xe3\x80\x80"},
       {{"to", "a,b,c d"}}, {"to"}, {}},
  };
  for (const Case& c : cases) {
    TestSet t;
    Status st = t.fs.Parse(c.args);
    ASSERT_TRUE(st.has_value()) << c.label << ": " << st.error().message();
    // A successful parse must write nothing to the output stream.
    EXPECT_EQ(t.out.str(), "") << c.label;
    std::map<std::string, std::string> got = t.Values();
    // Only the flags listed in want are compared; the others may hold anything.
    for (const auto& [name, value] : c.want) EXPECT_EQ(got[name], value) << c.label << " -" << name;
    EXPECT_EQ(t.Changed(), c.changed) << c.label;
    EXPECT_EQ(t.fs.Args(), c.rest) << c.label;
  }
}

TEST(FlagSetTest, ReportsErrorsWithListing) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // "1_000" parses but "1__0" is refused; 9223372036854775808 is one above the int64 maximum and
  // -9223372036854775809 one below the minimum, so both are out of range rather than parse errors.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1", "x"}, "flag provided but not defined: -bogus"},
      {{"-limit", "abc"}, R"(invalid value "abc" for flag -limit: parse error)"},
      {{"-limit", ""}, R"(invalid value "" for flag -limit: parse error)"},
      {{"-limit=1__0"}, R"(invalid value "1__0" for flag -limit: parse error)"},
      {{"-limit=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -limit: value out of range)"},
      {{"-limit=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -limit: value out of range)"},
      {{"-timeout", "5"}, R"(invalid value "5" for flag -timeout: parse error)"},
      {{"-to", " \n"}, R"(invalid value " \n" for flag -to: empty value)"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"-home"}, "flag needs an argument: -home"},
      {{"-v", "--limit"}, "flag needs an argument: -limit"},
      {{"---home"}, "bad flag syntax: ---home"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    TestSet t;
    Status st = t.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // The listing is sorted by name, so "-home" is its first entry, ahead of limit, timeout, to
    // and v.
    EXPECT_TRUE(t.out.str().starts_with(c.want + "\nUsage of vantle test:\n  -home string\n"))
        << t.out.str();
  }
}

TEST(FlagSetTest, HelpPrintsListingOnly) {
  // "-help=x" still requests help; the inline value is ignored.
  for (std::string arg : {"-h", "--h", "-help", "--help", "-help=x"}) {
    TestSet t;
    Status st = t.fs.Parse({"-v", arg, "-limit", "3"});
    ASSERT_FALSE(st.has_value()) << arg;
    EXPECT_TRUE(st.error().Is(ErrFlagHelp()));
    EXPECT_EQ(st.error().message(), "flag: help requested");
    EXPECT_TRUE(t.out.str().starts_with("Usage of vantle test:\n")) << t.out.str();
    // Parsing stops at the help request, so the "-limit 3" that follows it is never applied.
    EXPECT_EQ(*t.limit, 0);
  }

  // A command that defines -h itself gets its own flag.
  std::ostringstream out;
  FlagSet fs("vantle x", out);
  bool* h = fs.Bool("h", false, "host mode");
  // Once "h" is defined, "-h" is an ordinary bool flag and no help is reported.
  ASSERT_TRUE(fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(*h);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSetTest, ListingLayout) {
  std::ostringstream out;
  FlagSet fs("vantle bus run", out);
  // A default equal to the kind's zero value is left out of the listing: "" for home, false for
  // dry-run, 0s for wait and 0 for zero.
  fs.String("home", "", "Vantle home directory");
  // The back-quoted word in the usage becomes the type word ("-name file") and loses its quotes;
  // the string default is shown quoted, with its inner quotes escaped.
  fs.String("name", "x \"y\"", "a `file` to read");
  fs.Bool("dry-run", false, "report repair actions without mutating");
  fs.Bool("force", true, "overwrite");
  // A one-letter name with no type word keeps its usage on the same line ("  -q\tquiet"), while
  // "-dry-run" moves its usage to the next line.
  fs.Bool("q", false, "quiet");
  fs.Int("limit", 5, "maximum messages to return");
  // Each line of a multi-line usage gets its own indent.
  fs.Int("zero", 0, "first line\nsecond line");
  fs.Duration("tmux-poll-interval", 1s, "tmux poll interval");
  fs.Duration("wait", 0s, "wait");
  stringListFlag kinds;
  fs.Var(kinds, "kind", "message kind filter; repeatable");

  // "--nope" is reported with a single dash.
  ASSERT_FALSE(fs.Parse({"--nope"}).has_value());
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -nope\n"
            "Usage of vantle bus run:\n"
            "  -dry-run\n"
            "    \treport repair actions without mutating\n"
            "  -force\n"
            "    \toverwrite (default true)\n"
            "  -home string\n"
            "    \tVantle home directory\n"
            "  -kind value\n"
            "    \tmessage kind filter; repeatable\n"
            "  -limit int\n"
            "    \tmaximum messages to return (default 5)\n"
            "  -name file\n"
            "    \ta file to read (default \"x \\\"y\\\"\")\n"
            "  -q\tquiet\n"
            "  -tmux-poll-interval duration\n"
            "    \ttmux poll interval (default 1s)\n"
            "  -wait duration\n"
            "    \twait\n"
            "  -zero int\n"
            "    \tfirst line\n"
            "    \tsecond line\n");

  std::ostringstream unnamed;
  FlagSet anon("", unnamed);
  // With an empty set name the heading is just "Usage:", and an empty listing adds nothing after
  // it.
  anon.PrintUsage();
  EXPECT_EQ(unnamed.str(), "Usage:\n");
}

TEST(FlagSetTest, DiscardedOutputAndSet) {
  TestSet t;
  // Discarding the output only silences the message; Parse still returns the error.
  t.fs.SetOutput(nullptr);
  Status st = t.fs.Parse({"-bogus"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "flag provided but not defined: -bogus");
  EXPECT_EQ(t.out.str(), "");

  // Set goes through the same path as a command-line value and marks the flag as changed.
  ASSERT_TRUE(t.fs.Set("limit", "7").has_value());
  EXPECT_EQ(*t.limit, 7);
  EXPECT_TRUE(t.fs.Changed("limit"));
  EXPECT_FALSE(t.fs.Changed("home"));
  EXPECT_EQ(t.fs.Set("nope", "1").error().message(), "no such flag -nope");
  EXPECT_EQ(t.fs.Lookup("nope"), nullptr);
  ASSERT_NE(t.fs.Lookup("timeout"), nullptr);
  // DefValue is the String() rendering taken when the flag was defined.
  EXPECT_EQ(t.fs.Lookup("timeout")->DefValue, "1s");
}

TEST(FlagSetTest, VarBindsCallerVariables) {
  std::ostringstream out;
  FlagSet fs("vantle x", out);
  std::string home = "unchanged";
  bool dry = true;
  int64_t n = 9;
  vantle::Duration d = 5s;
  fs.StringVar(&home, "home", "", "home");
  fs.BoolVar(&dry, "dry-run", false, "dry");
  fs.IntVar(&n, "n", 3, "n");
  fs.DurationVar(&d, "d", 2s, "d");
  // Defining the flag overwrites the caller's starting value with def, so "unchanged" and 9 are
  // never observed.
  EXPECT_EQ(home, "");  // the default is applied at definition
  EXPECT_FALSE(dry);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(d, 2s);
  // "-dry-run" alone sets true; "0b101" is binary for 5; "1m30s" is 60+30 = 90 seconds.
  ASSERT_TRUE(fs.Parse({"-home", "/h", "-dry-run", "-n=0b101", "-d", "1m30s"}).has_value());
  EXPECT_EQ(home, "/h");
  EXPECT_TRUE(dry);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(d, 90s);
}

TEST(StringListFlagTest, SetAndString) {
  stringListFlag list;
  EXPECT_EQ(list.String(), "");
  ASSERT_TRUE(list.Set("  alice ").has_value());
  // Inner spaces and commas are kept, so String() joins "bob=1, x" as it stands, with nothing to
  // tell its comma from the separator.
  ASSERT_TRUE(list.Set("bob=1, x").has_value());
  // Set refuses a value that is empty once trimmed, and nothing is appended for it.
  EXPECT_EQ(list.Set(" \t\r\n ").error().message(), "empty value");
  EXPECT_EQ(list.Set("").error().message(), "empty value");
  // A stray byte at either end is not white space and stays.
  ASSERT_TRUE(list.Set(" \xff ").has_value());
  EXPECT_EQ(list.Values, (std::vector<std::string>{"alice", "bob=1, x", "\xff"}));
  EXPECT_EQ(list.String(), "alice,bob=1, x,\xff");
}

TEST(InterspersedFlagsTest, FlagArgName) {
  struct Case {
    std::string arg;
    std::string name;
    bool inlineValue;
    bool isFlag;
  };
  // All leading dashes are dropped, so "---a=" is a flag named "a" with an (empty) inline value;
  // "-=x" and "--=" leave an empty name and are not flags.
  const Case cases[] = {
      {"-", "", false, false},     {"--", "", false, false},   {"---", "", false, false},
      {"-=x", "", false, false},   {"--=", "", false, false},  {"x", "", false, false},
      {"-a", "a", false, true},    {"--a=b", "a", true, true}, {"---a=", "a", true, true},
      {"--a=b=c", "a", true, true},
  };
  for (const Case& c : cases) {
    FlagArgName got = flagArgName(c.arg);
    EXPECT_EQ(got.isFlag, c.isFlag) << c.arg;
    EXPECT_EQ(got.name, c.name) << c.arg;
    EXPECT_EQ(got.hasInlineValue, c.inlineValue) << c.arg;
  }
}

TEST(InterspersedFlagsTest, Reorders) {
  // Trace: msg_1 is positional; --profile is a value flag with no inline value, so it takes "-x";
  // "-" is positional; --v is not in valueFlags and stands alone; b is positional; "--" ends
  // sorting, so "--home" and "h" stay positionals.
  auto got = interspersedFlagArgs({"msg_1", "--profile", "-x", "-", "--v", "b", "--", "--home", "h"},
                                  {"profile", "home"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"--profile", "-x", "--v", "--", "msg_1", "-", "b",
                                            "--home", "h"}));
}

TEST(InterspersedFlagsTest, Parses) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string wantErr;  // empty: success
    std::map<std::string, std::string> want;
    std::vector<std::string> rest;
  };
  // "--=x" and "-=" are not flags to flagArgName, so they stay positional here, whereas a plain
  // Parse of "--=x" would fail with bad syntax; "--profile" takes "--home" as its value, so home
  // stays empty.
  const Case cases[] = {
      {"flag after message id", {"msg_1", "--profile", "a.b"}, "", {{"profile", "a.b"}}, {"msg_1"}},
      {"value beginning with a dash", {"--profile", "-x", "m"}, "", {{"profile", "-x"}}, {"m"}},
      {"dash argument after --", {"--", "-x"}, "", {{"profile", ""}}, {"-x"}},
      {"flags after -- are positionals", {"m", "--", "--profile", "p"}, "", {{"profile", ""}},
       {"m", "--profile", "p"}},
      {"bool between positionals", {"a", "--dry-run", "b"}, "", {{"dry-run", "true"}}, {"a", "b"}},
      {"bool does not take the next", {"--dry-run", "false"}, "", {{"dry-run", "true"}}, {"false"}},
      {"inline values", {"a", "--profile=p", "-home=", "b"}, "", {{"profile", "p"}, {"home", ""}},
       {"a", "b"}},
      {"lone dash and empty names stay positional", {"-", "--=x", "-=", "c"}, "", {},
       {"-", "--=x", "-=", "c"}},
      {"positional that looks like a value flag's value", {"p", "--profile", "--home"}, "",
       {{"profile", "--home"}, {"home", ""}}, {"p"}},
      {"value flag last", {"msg_1", "--profile"}, "flag needs an argument: -profile", {}, {}},
      {"undefined flag", {"a", "--bogus", "b"}, "flag provided but not defined: -bogus", {}, {}},
      {"bad syntax", {"a", "---profile", "p"}, "bad flag syntax: ---profile", {}, {}},
      {"help", {"a", "-h"}, "flag: help requested", {}, {}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    FlagSet fs("vantle messages receive", out);
    // Flags are redefined on a fresh set for each case, so values from earlier cases cannot leak
    // in.
    std::string* profile = fs.String("profile", "", "recipient profile handle");
    std::string* home = fs.String("home", "", "Vantle home directory");
    bool* dry = fs.Bool("dry-run", false, "dry run");
    Status st = parseInterspersedFlags(fs, c.args);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(st.has_value()) << c.label;
      EXPECT_EQ(st.error().message(), c.wantErr) << c.label;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.label << ": " << st.error().message();
    std::map<std::string, std::string> got = {
        {"profile", *profile}, {"home", *home}, {"dry-run", *dry ? "true" : "false"}};
    for (const auto& [name, value] : c.want) EXPECT_EQ(got[name], value) << c.label << " -" << name;
    EXPECT_EQ(fs.Args(), c.rest) << c.label;
    EXPECT_EQ(out.str(), "") << c.label;
  }
}

}  // namespace flags_test
}  // namespace vantle
