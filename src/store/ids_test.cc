/*
 * Tests the id makers against their sizes, error messages and patterns. One table drives
 * GenerateLocalID through defaults, bounds and an unknown kind, and each success must also pass
 * ValidateLocalID. Further tests cover validation of edge strings and the request-id form. A last
 * test checks that 100,000 draws of each form never repeat or read like a credential.
 */
#include "store/ids.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <unordered_set>

#include "base/patterns.h"
#include "base/secret.h"

namespace vantle::bus {
namespace ids_test {

TEST(IDsTest, GenerateLocalIDLengthsAndKinds) {
  struct Case {
    std::string kind;
    int length;
    std::string want_error;  // empty: success
    size_t want_size;
  };
  // Sizes count the prefix: "gen" default 24 plus "gen_" is 28, "sess" 28 plus 5 is 33, 64 plus
  // "msg_" is 68; 65 and 19 fall outside msg's 20..64.
  const Case cases[] = {
      {"gen", 0, "", 28},   {"gen", 16, "", 20},  {"gen", 15, "invalid gen id length", 0},
      {"msg", 0, "", 32},   {"evt", 0, "", 32},   {"op", 0, "", 31},
      {"sess", 0, "", 33},  {"msg", 64, "", 68},  {"msg", 65, "invalid msg id length", 0},
      {"msg", 19, "invalid msg id length", 0},    {"req", 0, "unknown id kind", 0},
  };
  for (const Case& c : cases) {
    Result<std::string> id = GenerateLocalID(c.kind, c.length);
    // An error case checks only the message, since no id comes back.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(id) << c.kind << c.length;
      EXPECT_EQ(id.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->size(), c.want_size) << *id;
    EXPECT_TRUE(ValidateLocalID(c.kind, *id)) << *id;
  }
  Result<std::string> gen = GenerateLocalID("gen", 0);
  ASSERT_TRUE(gen);
  EXPECT_TRUE(RE2::FullMatch(*gen, "^gen_[A-Za-z0-9_-]{24}$")) << *gen;
}

TEST(IDsTest, ValidateLocalID) {
  const std::string twenty(20, 'a');
  EXPECT_TRUE(ValidateLocalID("msg", "msg_" + twenty));
  // Nineteen characters fall below msg's minimum; the next two show the whole string must match,
  // so a trailing dot or newline is refused.
  EXPECT_EQ(ValidateLocalID("msg", "msg_" + twenty.substr(1)).error().message(), "invalid msg id");
  EXPECT_EQ(ValidateLocalID("msg", "msg_" + twenty + ".").error().message(), "invalid msg id");
  EXPECT_EQ(ValidateLocalID("msg", "msg_" + twenty + "\n").error().message(), "invalid msg id");
  // GoQuote escapes the quote inside the kind, so the message shows it as "re\"q".
  EXPECT_EQ(ValidateLocalID("re\"q", "x").error().message(), "unknown id kind \"re\\\"q\"");
}

TEST(IDsTest, SocketRequestIDs) {
  for (int i = 0; i < 200; ++i) {
    Result<std::string> id = GenerateSocketRequestID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    // Searching from index 4 skips the "req_" prefix, so any '_' among the 28 drawn characters
    // fails.
    ASSERT_EQ(id->find('_', 4), std::string::npos) << *id;
    ASSERT_TRUE(MatchesWhole(Patterns().socketRequestIDPattern, *id)) << *id;
  }
}

TEST(IDsTest, IDsKeepTheirFormsAndDoNotRepeat) {
  // Enough draws that a source handing out repeats or a fixed tail shows.
  constexpr int kDraws = 100'000;
  struct Case {
    std::string kind;
    std::string pattern;
  };
  // "req" is no local kind; the loop sends it to GenerateSocketRequestID instead.
  const Case cases[] = {
      {"msg", "msg_[A-Za-z0-9_-]{28}"},
      {"req", "req_[A-Za-z0-9-]{28}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const RE2 form(c.pattern);
    std::unordered_set<std::string> seen;
    seen.reserve(kDraws);
    for (int i = 0; i < kDraws; ++i) {
      Result<std::string> id =
          c.kind == "req" ? GenerateSocketRequestID() : GenerateLocalID(c.kind, 0);
      ASSERT_TRUE(id) << id.error().message();
      ASSERT_TRUE(RE2::FullMatch(*id, form)) << *id;
      // A msg tail carries 28 six-bit characters, 168 bits, so a repeat within 100,000 draws
      // points at the random source, not chance.
      ASSERT_TRUE(seen.insert(*id).second) << "repeated " << *id;
      // An id that reads like a credential would be refused where it comes back.
      ASSERT_FALSE(containsSecretValue(*id)) << *id;
    }
  }
}

}  // namespace ids_test
}  // namespace vantle::bus
