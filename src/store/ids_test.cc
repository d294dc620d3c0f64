#include "store/ids.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/patterns.h"

namespace vantle::bus {
namespace {

TEST(IDsTest, GenerateLocalIDLengthsAndKinds) {
  struct Case {
    std::string kind;
    int length;
    std::string want_error;  // empty: success
    size_t want_size;
  };
  const Case cases[] = {
      {"gen", 0, "", 28},   {"gen", 16, "", 20},  {"gen", 15, "invalid gen id length", 0},
      {"msg", 0, "", 32},   {"evt", 0, "", 32},   {"op", 0, "", 31},
      {"sess", 0, "", 33},  {"msg", 64, "", 68},  {"msg", 65, "invalid msg id length", 0},
      {"msg", 19, "invalid msg id length", 0},    {"req", 0, "unknown id kind", 0},
  };
  for (const Case& c : cases) {
    Result<std::string> id = GenerateLocalID(c.kind, c.length);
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
  EXPECT_EQ(ValidateLocalID("msg", "msg_" + twenty.substr(1)).error().message(), "invalid msg id");
  EXPECT_EQ(ValidateLocalID("msg", "msg_" + twenty + ".").error().message(), "invalid msg id");
  EXPECT_EQ(ValidateLocalID("msg", "msg_" + twenty + "\n").error().message(), "invalid msg id");
  EXPECT_EQ(ValidateLocalID("re\"q", "x").error().message(), "unknown id kind \"re\\\"q\"");
}

TEST(IDsTest, SocketRequestIDs) {
  for (int i = 0; i < 200; ++i) {
    Result<std::string> id = GenerateSocketRequestID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    ASSERT_EQ(id->find('_', 4), std::string::npos) << *id;
    ASSERT_TRUE(MatchesWhole(Patterns().socketRequestIDPattern, *id)) << *id;
  }
}

}  // namespace
}  // namespace vantle::bus
