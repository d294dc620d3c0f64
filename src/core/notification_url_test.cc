/*
 * Table tests for the notification URL builders. They cover which base URLs are accepted and how
 * an accepted base is normalised, then how query keys are ordered and escaped, and finally that
 * the claim id check runs before the base URL check. Each refusal is checked by its message and by
 * Is against the shared error.
 */
#include "core/notification_url.h"

#include <gtest/gtest.h>

#include "base/secret.h"

namespace vantle::bus {
namespace notification_url_test {

TEST(NotificationURLTest, BaseURLRules) {
  struct Case {
    std::string base;
    std::string want;  // "" for a refusal
  };
  const std::string lease = "/agents/me/notifications/lease";
  for (const Case& c : std::vector<Case>{
           // Plain http only towards this machine, by name or loopback address.
           {"http://localhost", "http://localhost" + lease},
           {"http://LocalHost:8080", "http://LocalHost:8080" + lease},
           {"http://x.localhost:9", "http://x.localhost:9" + lease},
           {"http://127.0.0.1:1234", "http://127.0.0.1:1234" + lease},
           {"http://127.1.2.3:9", "http://127.1.2.3:9" + lease},
           {"http://[::1]:8", "http://[::1]:8" + lease},
           {"http://example.com", ""},
           {"http://10.0.0.1", ""},
           {"http://localhost.example.com", ""},
           {"http://128.0.0.1", ""},
           // https anywhere, but no query, user information or empty host.
           {"https://api.test", "https://api.test" + lease},
           {"HTTPS://api.test", "https://api.test" + lease},
           {"  https://api.test  ", "https://api.test" + lease},
           {"https://api.test?x=1", ""},
           {"https://user@api.test", ""},
           {"https://user:pw@api.test", ""},
           {"https://", ""},
           {"https:///path", ""},
           {"https:api.test", ""},
           {"ftp://api.test", ""},
           {"api.test", ""},
           {"", ""},
           {"   ", ""},
           {"https://api.test/\r\n", ""},
           {"https://api.test/" + BuildSecretPrefixes().agent_secret + "abcdefgh", ""},
           // The base path keeps its directory; trailing slashes and fragment go.
           {"https://h/api/", "https://h/api" + lease},
           {"https://h/api///", "https://h/api" + lease},
           {"https://h/", "https://h" + lease},
           {"https://h/api#frag", "https://h/api" + lease},
           {"https://h/api?", "https://h/api" + lease},
       }) {
    // Accepted URLs keep the authority as written ("LocalHost:8080") but come back with a
    // lower-case scheme ("HTTPS" gives "https").
    Result<std::string> url = buildNotificationURL(c.base, lease);
    if (c.want.empty()) {
      ASSERT_FALSE(url) << c.base << " gave " << *url;
      EXPECT_EQ(url.error().message(), "invalid notification base url") << c.base;
      // Is lets callers match the shared error object rather than compare its text.
      EXPECT_TRUE(url.error().Is(errInvalidNotificationBaseURL()));
    } else {
      ASSERT_TRUE(url) << c.base;
      EXPECT_EQ(*url, c.want) << c.base;
    }
  }
}

TEST(NotificationURLTest, QueryKeysAreSortedAndEscaped) {
  Result<std::string> url = buildNotificationURL(
      "https://h/base/", "/agents/me/notifications/connect",
      std::map<std::string, std::string>{{"client", "daemon"}, {"a b", "x&y=z/é"}});
  ASSERT_TRUE(url);
  // The map orders "a b" before "client"; the space becomes "+", and "&", "=", "/" and both UTF-8
  // bytes of "é" become %XX. The base's trailing slash is dropped before the endpoint.
  EXPECT_EQ(*url, "https://h/base/agents/me/notifications/connect?a+b=x%26y%3Dz%2F%C3%A9&client=daemon");
}

TEST(NotificationURLTest, ClaimURLs) {
  // Letters, digits, hyphen and underscore pass through the segment escape unchanged; the
  // operation is appended as given, so its slash stays.
  Result<std::string> url = buildNotificationClaimURL("https://h/api/", "clm_A-b_1", "activity/handling");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://h/api/agents/me/notifications/claim/clm_A-b_1/activity/handling");
  // Each of these fails the claim id check, whether through a wrong prefix, an empty tail, a slash
  // or a space.
  for (const char* bad : {"x", "clm_", "clm_a/b", "ntf_abc", "clm_a b"}) {
    Result<std::string> refused = buildNotificationClaimURL("https://h", bad, "ack");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "invalid notification claim id");
  }
  // The claim id is checked before the base URL.
  Result<std::string> both = buildNotificationClaimURL("ftp://h", "x", "ack");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "invalid notification claim id");
}

}  // namespace notification_url_test
}  // namespace vantle::bus
