#include "cloud/handling_activity.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::bus {
namespace handling_activity_test {

// The metadata reader refuses a blank base URL, so the empty case is reached
// only through this comparison.
TEST(HandlingMetadataMatchesProfileTest, EmptyMetadataBaseURLMatchesAnyProfile) {
  struct Case {
    std::string metadata, profile;
    bool matches;
  };
  const Case cases[] = {
      {"", "https://api.example.test", true},
      {"", "", true},
      {"https://api.example.test", "https://api.example.test", true},
      {"https://api.example.test", "https://elsewhere.example.test", false},
      {"https://api.example.test", "https://api.example.test/", false},
      {"https://api.example.test", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata + " | " + c.profile);
    EXPECT_EQ(handlingMetadataMatchesProfile(c.metadata, c.profile), c.matches);
  }
}

}  // namespace handling_activity_test
}  // namespace vantle::bus
