#include "net/proxy_choice.h"

#include <gtest/gtest.h>

#include <map>

namespace vantle {
namespace proxy_choice_test {

EnvironmentLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ProxyChoiceTest, ChoosesByScheme) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string host;
    int port;
    std::string want;  // "" for direct
  };
  const std::string p = "http://proxy.test:3128";
  for (const Case& c : std::vector<Case>{
           {"https upper", {{"HTTPS_PROXY", p}}, "https", "api.test", 443, p},
           {"https lower", {{"https_proxy", p}}, "https", "api.test", 443, p},
           {"upper wins",
            {{"HTTPS_PROXY", p}, {"https_proxy", "http://other:1"}},
            "https",
            "api.test",
            443,
            p},
           {"empty upper falls to lower",
            {{"HTTPS_PROXY", ""}, {"https_proxy", p}},
            "https",
            "api.test",
            443,
            p},
           {"http proxy not for https", {{"HTTP_PROXY", p}}, "https", "api.test", 443, ""},
           {"http", {{"HTTP_PROXY", p}}, "http", "api.test", 80, p},
           {"all_proxy is not read",
            {{"ALL_PROXY", p}, {"all_proxy", p}},
            "https",
            "api.test",
            443,
            ""},
           {"other scheme", {{"HTTPS_PROXY", p}}, "ftp", "api.test", 21, ""},
           {"no scheme", {{"HTTPS_PROXY", "proxy.test:3128"}}, "https", "api.test", 443, p},
           {"https proxy",
            {{"HTTPS_PROXY", "https://proxy.test"}},
            "https",
            "api.test",
            443,
            "https://proxy.test"},
           // Loopback targets always go direct.
           {"localhost", {{"HTTPS_PROXY", p}}, "https", "localhost", 443, ""},
           {"LOCALHOST", {{"HTTPS_PROXY", p}}, "https", "LOCALHOST", 443, ""},
           {"127.0.0.9", {{"HTTPS_PROXY", p}}, "https", "127.0.0.9", 443, ""},
           {"::1", {{"HTTPS_PROXY", p}}, "https", "::1", 443, ""},
           {"x.localhost is not localhost", {{"HTTPS_PROXY", p}}, "https", "x.localhost", 443, p},
       }) {
    Result<std::optional<std::string>> got = ChooseProxy(Env(c.env), c.scheme, c.host, c.port);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->value_or(""), c.want) << c.name;
  }
}

TEST(ProxyChoiceTest, NoProxyEntries) {
  struct Case {
    std::string noProxy;
    std::string host;
    int port;
    bool proxied;
  };
  for (const Case& c : std::vector<Case>{
           {"*", "api.test", 443, false},
           {"example.com", "example.com", 443, false},
           {"example.com", "a.example.com", 443, false},
           {"example.com", "badexample.com", 443, true},
           {".example.com", "a.example.com", 443, false},
           {".example.com", "example.com", 443, true},
           {"*.example.com", "a.example.com", 443, false},
           {"*.example.com", "example.com", 443, true},
           {" other.test , EXAMPLE.com ", "example.com", 443, false},
           {"example.com:8443", "example.com", 443, true},
           {"example.com:8443", "example.com", 8443, false},
           {"10.1.2.3", "10.1.2.3", 443, false},
           {"10.1.2.3:443", "10.1.2.3", 443, false},
           {"10.1.2.3:80", "10.1.2.3", 443, true},
           {"10.0.0.0/8", "10.200.1.1", 443, false},
           {"10.0.0.0/8", "11.0.0.1", 443, true},
           {"fd00::/8", "fd12::1", 443, false},
           {"[fd00::1]:443", "fd00::1", 443, false},
           {"", "api.test", 443, true},
           {",,", "api.test", 443, true},
       }) {
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      Result<std::optional<std::string>> got = ChooseProxy(
          Env({{"HTTPS_PROXY", "http://proxy.test"}, {name, c.noProxy}}), "https", c.host, c.port);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->has_value(), c.proxied)
          << name << "=" << c.noProxy << " host " << c.host << ":" << c.port;
    }
  }
}

TEST(ProxyChoiceTest, UnusableProxyValueIsRefusedWithoutEchoingIt) {
  Result<std::optional<std::string>> got = ChooseProxy(
      Env({{"HTTPS_PROXY", "http://user:pw\x01@proxy.test"}}), "https", "api.test", 443);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrInvalidProxyAddress()));
  EXPECT_EQ(got.error().message().find("pw"), std::string::npos);
}

}  // namespace proxy_choice_test
}  // namespace vantle
