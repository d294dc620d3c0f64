/*
 * Table tests for bot-name parsing and the expected brain path. Each result is reduced to one
 * string, either the value or the error text, so successes and failures share a single comparison.
 */
#include "cmd/kestrune/kestrune_setup_bot_name.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::cmd {
namespace kestrune_setup_bot_name_test {

// "owner|slug" or the path, else the error's text.
std::string Outcome(const Result<kestruneSetupBotName>& r) {
  // Owner and slug are joined with "|", which neither can hold once parsing has succeeded.
  return r ? r->Owner + "|" + r->Slug : r.error().message();
}
std::string Outcome(const Result<std::string>& r) { return r ? *r : r.error().message(); }

constexpr char kOwnerRequired[] =
    "owner handle is required; pass --bot <owner.slug> or --owner <handle>";

// The boundary cases show the owner rule: 40 letters pass, 41 and "ab" fail, and so does a "-" at
// either end or an upper-case letter. "@" alone becomes empty and reports a missing owner, not an
// invalid one. "ab.reviewer" is split first and fails on its short owner. "yourhandle." leaves an
// empty slug.
TEST(KestruneSetupBotNameTest, Selectors) {
  struct Case {
    std::string owner, bot, want;
  } cases[] = {
      {"", "yourhandle.reviewer", "yourhandle|reviewer"},
      {"", " @yourhandle.reviewer\t", "yourhandle|reviewer"},
      {"", "yourhandle. reviewer ", "yourhandle|reviewer"},
      {"", "yourhandle.a.b", "yourhandle|a.b"},
      {"@yourhandle", "reviewer", "yourhandle|reviewer"},
      {" yourhandle ", "reviewer", "yourhandle|reviewer"},
      // With --owner a dotted bot stays whole as the slug.
      {"yourhandle", "other.reviewer", "yourhandle|other.reviewer"},
      {"abc", "r", "abc|r"},
      {std::string(40, 'a'), "r", std::string(40, 'a') + "|r"},
      {"a-b", "r", "a-b|r"},
      {"", "", "--bot is required"},
      {"yourhandle", "  ", "--bot is required"},
      {"", "reviewer", kOwnerRequired},
      {"@", "reviewer", kOwnerRequired},
      {"ab", "reviewer", "invalid owner handle"},
      {"", "ab.reviewer", "invalid owner handle"},
      {"-ab", "reviewer", "invalid owner handle"},
      {"ab-", "reviewer", "invalid owner handle"},
      {"Yourhandle", "reviewer", "invalid owner handle"},
      {std::string(41, 'a'), "reviewer", "invalid owner handle"},
      {"", "yourhandle.", "invalid bot slug"},
      {"yourhandle", "a/b", "invalid bot slug"},
      {"yourhandle", "a\\b", "invalid bot slug"},
      {"yourhandle", "a b", "invalid bot slug"},
      {"yourhandle", "a\tb", "invalid bot slug"},
      {"", "yourhandle.a\nb", "invalid bot slug"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(parseKestruneSetupBotName(c.owner, c.bot)), c.want)
        << "owner " << c.owner << " bot " << c.bot;
  }
}

// "a.b.c" keeps only the first label "a". "x/../y" shows the slug taking part in path cleaning.
// ".reviewer" fails because its first label is empty.
TEST(KestruneSetupBotNameTest, ExpectedBrainPath) {
  struct Case {
    std::string handle, slug, want;
  } cases[] = {
      {"yourhandle.reviewer", "reviewer", "Kestrune/yourhandle/reviewer/brain"},
      {"yourhandle.reviewer", "other", "Kestrune/yourhandle/other/brain"},
      {"a.b.c", "s", "Kestrune/a/s/brain"},
      {"yourhandle.reviewer", "x/../y", "Kestrune/yourhandle/y/brain"},
      {"yourhandle", "reviewer", "invalid Kestrune bot identity"},
      {".reviewer", "reviewer", "invalid Kestrune bot identity"},
      {"yourhandle.reviewer", "", "invalid Kestrune bot identity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(expectedKestruneBrainRelativePath(c.handle, c.slug)), c.want)
        << c.handle << " " << c.slug;
  }
}

}  // namespace kestrune_setup_bot_name_test
}  // namespace vantle::cmd
