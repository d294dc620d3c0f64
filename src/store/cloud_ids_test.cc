/*
 * A table-driven test of how isSafeCloudID picks a pattern by kind, and how it rejects ids of the
 * other kind, kinds in another case, and empty kinds.
 */
#include "store/cloud_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::bus {
namespace cloud_ids_test {

TEST(CloudIDsTest, KindSelectsThePattern) {
  struct Case {
    std::string kind;
    std::string id;
    bool want;
  };
  // The 252 and 253 rows mark the length edge of the notification form, and the trailing newline
  // row shows that the match must cover the whole id.
  const Case cases[] = {
      {"notification", "ntf_a", true},
      {"notification", "ntf_" + std::string(252, 'Z'), true},
      {"notification", "ntf_" + std::string(253, 'Z'), false},
      {"notification", "ntf_", false},
      {"notification", "ntf_a.b", false},
      {"notification", "ntf_abc\n", false},
      {"notification", "clm_abc", false},
      {"claim", "clm_Ab-9_", true},
      {"claim", "clm_" + std::string(253, 'x'), false},
      {"claim", "ntf_abc", false},
      {"Claim", "clm_abc", false},
      {"mailbox", "clm_abc", false},
      {"", "ntf_abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSafeCloudID(c.kind, c.id), c.want) << c.kind << " " << c.id;
  }
}

}  // namespace cloud_ids_test
}  // namespace vantle::bus
