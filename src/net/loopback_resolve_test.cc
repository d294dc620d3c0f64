/*
 * Checks the loopback rules: which strict numeric forms count as loopback, that
 * ResolveLoopbackOnly refuses a host unless every address it gives is loopback, and that the
 * system resolver maps localhost only to loopback addresses.
 */
#include "net/loopback_resolve.h"

#include <gtest/gtest.h>

namespace vantle {
namespace loopback_resolve_test {

TEST(LoopbackResolveTest, LoopbackAddresses) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "127.255.255.255", "::1", "0:0:0:0:0:0:0:1",
                          "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackIP(yes)) << yes;
  }
  // Other networks are not the only refusals here: the short form "127.1", a leading zero, a zone,
  // brackets, a name and empty text are all refused too.
  for (const char* no : {"128.0.0.1", "10.0.0.1", "0.0.0.0", "::", "::2", "127.1", "0127.0.0.1",
                         "::1%lo", "[::1]", "localhost", "", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(isLoopbackIP(no)) << no;
  }
}

TEST(LoopbackResolveTest, EveryAddressMustBeLoopback) {
  int calls = 0;
  // Each resolver built here counts its calls in the shared counter, so the test can tell which
  // hosts were looked up.
  auto answering = [&calls](std::vector<std::string> addrs) -> HostResolver {
    return [&calls, addrs](const std::string&) -> Result<std::vector<std::string>> {
      ++calls;
      return addrs;
    };
  };
  struct Case {
    std::string host;
    HostResolver resolver;
    std::vector<std::string> want;  // empty: refused
  };
  HostResolver failing = [](const std::string&) -> Result<std::vector<std::string>> {
    return Fail("lookup failed");
  };
  // The failing resolver paired with a literal shows that literals skip the lookup; the mixed list
  // shows that a single non-loopback address refuses the answer.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", failing, {"127.0.0.1"}},
           {"::1", failing, {"::1"}},
           {"10.0.0.1", failing, {}},
           {"svc.localhost", answering({"127.0.0.1", "::1"}), {"127.0.0.1", "::1"}},
           {"svc.localhost", answering({"10.0.0.1"}), {}},
           {"svc.localhost", answering({"127.0.0.1", "10.0.0.1"}), {}},
           {"svc.localhost", answering({}), {}},
           {"svc.localhost", failing, {}},
           {"", answering({"127.0.0.1"}), {}},
       }) {
    Result<std::vector<std::string>> got = ResolveLoopbackOnly(c.resolver, c.host);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.host;
      EXPECT_TRUE(got.error().Is(ErrNotLoopbackHost()));
    } else {
      ASSERT_TRUE(got) << c.host;
      EXPECT_EQ(*got, c.want);
    }
  }
  // Only the four svc.localhost cases with an answering resolver count; the failing resolver does
  // not touch the counter.
  EXPECT_EQ(calls, 4);  // IP literals and empty hosts are not looked up
}

// Runs a real getaddrinfo lookup, so it depends on the machine mapping localhost.
TEST(LoopbackResolveTest, SystemResolverFindsLocalhost) {
  Result<std::vector<std::string>> got = SystemHostResolver()("localhost");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_FALSE(got->empty());
  for (const std::string& a : *got) EXPECT_TRUE(isLoopbackIP(a)) << a;
}

}  // namespace loopback_resolve_test
}  // namespace vantle
