/*
 * Tests base URL selection and the loopback-only rule for plain http. The second test injects an
 * empty environment and a fixed resolver, so the result depends only on the URL.
 */
#include "cmd/kestrune/kestrune_setup_base_url.h"

#include <gtest/gtest.h>

#include <string>

#include "base/build_settings.h"

namespace vantle::cmd {
namespace kestrune_setup_base_url_test {

// The "///" case shows that an all-slash flag skips the sync URL and goes straight to the built-in
// one.
TEST(KestruneSetupBaseURLTest, FirstNonEmptyWithoutTrailingSlashes) {
  const std::string builtIn(kDefaultBaseURL);
  struct Case {
    std::string flag, sync, want;
  } cases[] = {
      {"http://127.0.0.1:9/", "https://sync.example", "http://127.0.0.1:9"},
      {"https://a.example//", "", "https://a.example"},
      {"", "https://sync.example/", "https://sync.example"},
      {"", "", builtIn},
      {"///", "https://sync.example", builtIn},
      {"", "/", builtIn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kestruneSetupBaseURL(c.flag, c.sync), c.want) << c.flag << " " << c.sync;
  }
}

TEST(KestruneSetupBaseURLTest, PlainHTTPOnlyToLoopback) {
  NetworkSettings settings = DefaultNetworkSettings();
  // Every variable reads as empty, so proxy settings in the test's process cannot change the
  // connection plan.
  settings.Environment = [](std::string_view) { return std::string(); };
  // Names resolve to a public address, as a remote host would.
  settings.Resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "localhost") return std::vector<std::string>{"127.0.0.1", "::1"};
    return std::vector<std::string>{"93.184.216.34"};
  };
  const std::string refused = "plain http is only allowed to loopback addresses";
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://api.example.com", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://[::1]:8080", ""},
      {"http://localhost:8080", ""},
      {"http://example.com",
       "Kestrune setup base URL \"http://example.com\" is not allowed: " + refused},
      {"http://10.0.0.1:80",
       "Kestrune setup base URL \"http://10.0.0.1:80\" is not allowed: " + refused},
      {"ftp://example.com",
       "Kestrune setup base URL \"ftp://example.com\" is not allowed: "
       "unsupported url scheme"},
      {"example.com", "Kestrune setup base URL \"example.com\" is not allowed: invalid url"},
  };
  for (const Case& c : cases) {
    Status got = checkKestruneSetupBaseURL(settings, c.url);
    // An empty string stands for success, so a single expectation covers both outcomes.
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.url;
  }
}

}  // namespace kestrune_setup_base_url_test
}  // namespace vantle::cmd
