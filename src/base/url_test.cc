#include "base/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"

namespace vantle {
namespace url_test {

TEST(ParseURLTest, SchemeUserinfoAndHost) {
  struct Case {
    std::string in;
    std::string scheme;
    bool userinfo;
    std::string host;
  } cases[] = {
      {"https://api.example.com/v1/x?y=1#frag", "https", false, "api.example.com"},
      // The scheme is folded, the host keeps its case and its port.
      {"HTTPS://Api.Example.com:8443/", "https", false, "Api.Example.com:8443"},
      {"svn+ssh.1-x://h", "svn+ssh.1-x", false, "h"},
      {"http://[::1]:3000/mcp", "http", false, "[::1]:3000"},
      {"http://[fe80::1%25eth0]/", "http", false, "[fe80::1%eth0]"},
      // An empty port is allowed after the colon.
      {"http://h:/", "http", false, "h:"},
      // Only the last "@" ends the user information.
      {"https://user:pw@api.example.com", "https", true, "api.example.com"},
      {"https://a@b@h/", "https", true, "h"},
      {"https://@h", "https", true, "h"},
      {"https://u%41@h", "https", true, "h"},
      // The authority ends at the first "/": an "@" after it is in the path.
      {"https://h/x@y", "https", false, "h"},
      // Escapes of non-ASCII bytes and "%25" are decoded; raw UTF-8 is kept.
      {"http://b%C3%BCcher.example/", "http", false, "b\u00fccher.example"},
      {"http://b%c3%bccher.example/", "http", false, "b\u00fccher.example"},
      {"http://b\u00fccher.example/", "http", false, "b\u00fccher.example"},
      {"http://a%25b", "http", false, "a%b"},
      // An empty authority leaves the host empty.
      {"https://", "https", false, ""},
      {"https:///path", "https", false, ""},
      // A leading "//" names a host without a scheme; "///" is a path.
      {"//api.example.com/x", "", false, "api.example.com"},
      {"///api.example.com", "", false, ""},
      // No "//" after the scheme: an opaque text, whose "@" is no user information.
      {"localhost:8080", "localhost", false, ""},
      {"mailto:user@example.com", "mailto", false, ""},
      {"https:/api.example.com", "https", false, ""},
      // No scheme at all: a bare path.
      {"api.example.com", "", false, ""},
      {"1http://h", "", false, ""},
      {"", "", false, ""},
      // The query is cut off unchecked; the fragment goes before the scheme is read.
      {"https://h/?%zz", "https", false, "h"},
      {"https://h#x:y", "https", false, "h"},
  };
  for (const Case& c : cases) {
    std::optional<URLParts> got = ParseURL(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->scheme, c.scheme) << c.in;
    EXPECT_EQ(got->hasUserinfo, c.userinfo) << c.in;
    EXPECT_EQ(got->host, c.host) << c.in;
  }
}

TEST(ParseURLTest, MalformedTexts) {
  const std::string cases[] = {
      ":8080",
      "://h",
      // Control bytes and DEL anywhere, the fragment included.
      "https://api.example.com\n",
      std::string("https://h/\0", 11),
      "https://h/\x7f",
      "https://h#\t",
      // Bad escapes in the path, the fragment and the user information.
      "https://api.example.com/%zz",
      "https://h/%2",
      "https://h#%g0",
      "/p%",
      "https://u%zz@h",
      // Bytes the user information or host may not hold.
      "https://us er@h",
      "https://api example.com",
      "https://h{x}",
      // Escapes in a host: truncated, or of an ASCII byte other than "%".
      "http://h%2",
      "http://a%41b",
      "http://a%2e",
      // Ports.
      "https://api.example.com:port",
      "https://h:80a",
      "http://[::1",
      "http://[::1]x",
      "http://[::1]:8x",
  };
  for (const std::string& in : cases) {
    EXPECT_FALSE(ParseURL(in)) << ::testing::PrintToString(in);
  }
}

TEST(EscapeURLHostTest, EscapesPercentAndNonASCIIOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"api.example.com:8443", "api.example.com:8443"},
      {"[::1]:3000", "[::1]:3000"},
      {"b\u00fccher", "b%C3%BCcher"},
      {"a%b", "a%25b"},
      {"\xff", "%FF"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeURLHost(c.in), c.want) << c.in;
  // What the parser decodes comes back in one escaped form.
  std::optional<URLParts> parts = ParseURL("http://b%c3%bccher%25x");
  ASSERT_TRUE(parts);
  EXPECT_EQ(EscapeURLHost(parts->host), "b%C3%BCcher%25x");
}

TEST(WriteURLWithoutQueryTest, PathBytesAreEscapedAsAWriterDoes) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      // Ordinary URLs come back unchanged, less their query and fragment.
      {"https://vantle.test/docs/team-notes", "https://vantle.test/docs/team-notes"},
      {"https://vantle.test/docs/team-notes?x=1#top", "https://vantle.test/docs/team-notes"},
      {"https://h/a#frag?x", "https://h/a"},
      {"https://u:p@h:8443", "https://u:p@h:8443"},
      {"http://[::1]:3000/a/b;c=d/@x:y!$&'()*+,[]~", "http://[::1]:3000/a/b;c=d/@x:y!$&'()*+,[]~"},
      // Escapes stay as they are; blanks, angle brackets, quotes and non-ASCII
      // bytes are escaped.
      {"https://h/docs/a%20b%2F", "https://h/docs/a%20b%2F"},
      {"https://h/docs/vantle:projection:end -->x",
       "https://h/docs/vantle:projection:end%20--%3Ex"},
      {"https://h/\"q\"<{|}>^`\\", "https://h/%22q%22%3C%7B%7C%7D%3E%5E%60%5C"},
      {"https://h/caf\u00e9", "https://h/caf%C3%A9"},
      // The host is kept as received.
      {"http://b\u00fccher.example/x y", "http://b\u00fccher.example/x%20y"},
      // An opaque part and a bare path are escaped like a path, a stray "%"
      // included.
      {"vantle:projection:end -->", "vantle:projection:end%20--%3E"},
      {"mailto:a b@h?subject=x", "mailto:a%20b@h"},
      {"see docs 100%", "see%20docs%20100%25"},
      {"", ""},
      // A text ParseURL refuses is not written.
      {"https://h/a\x01", std::nullopt},
      {"https://h/%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteURLWithoutQuery(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(URLWithoutUserinfoTest, EverythingBeforeTheHostsAtIsLeftOut) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"http://user:PASSWORD@host.example/", "http://host.example/"},
      {"https://TOKEN@h:8443/v1?x=1#f", "https://h:8443/v1?x=1#f"},
      {"https://a@b@h/", "https://h/"},  // up to the last "@"
      {"https://u:p@[::1]:3000", "https://[::1]:3000"},
      {"https://u:p@h?next=x", "https://h?next=x"},
      {"HTTP://u:p%40x@h", "HTTP://h"},
      {"//u:p@h/x", "//h/x"},
      // However many slashes a careless writer puts after "://".
      {"http:///u:p@h/", "http:///h/"},
      // Without "://" what reads as a scheme may be a user name: it goes too.
      {"http:/u:p@h/", "h/"},
      {"http:\\\\u:p@h\\x", "h\\x"},
      // Without a slash after the scheme the first part holds the user.
      {"user:pw@host/x", "host/x"},
      {"user:pw@host:8080", "host:8080"},
      // Blanks around the text are no part of it.
      {" https://u:p@h/ ", "https://h/"},
      {"\thttps://h/x\n", "https://h/x"},
      // An "@" past the first "/", "?" or "#" may still end a password that
      // holds one of them unescaped: everything before it goes.
      {"https://h/x@y", "https://y"},
      {"https://h?u=a:b@c", "https://c"},
      {"https://h#a@b", "https://b"},
      {"host:8080/x@y", "y"},
      // What is left must read as a host with its port.
      {"https://user:PASS", "https://[redacted]"},
      {"https://user:PASS/x", "https://[redacted]/x"},
      {"user:PASS", "[redacted]"},
      {"https://ho st/x", "https://[redacted]/x"},
      {"https://[::1]:3000/x", "https://[::1]:3000/x"},
      {"https://[fe80::1%25eth0]/", "https://[fe80::1%25eth0]/"},
      {"https://h:8080", "https://h:8080"},
      {"https://api.example.com", "https://api.example.com"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(URLWithoutUserinfo(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// An authority is kept only when it reads exactly as a host with at most a
// port; a text without "://" keeps nothing before its last "@".
TEST(URLWithoutUserinfoTest, OnlyAnExactHostAndPortIsKept) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // A user and password without "@" that looked like a host and port.
      {"https://user:Hunter2Pw:443/", "https://[redacted]/"},
      {"https://user:Hunter3Pw:/", "https://[redacted]/"},
      {"https://user:Hunter4Pw:443", "https://[redacted]"},
      {"https://Tok3nAbcXyz9:/v1", "https://[redacted]/v1"},
      {"https://user:123456/x", "https://[redacted]/x"},  // six digits are no port
      {"https://h:/", "https://[redacted]/"},
      {"https://h:1:2/", "https://[redacted]/"},
      {"user:Hunter5Pw:443/x", "[redacted]/x"},
      {"https:/user:Hunter6Pw:443/", "https:/[redacted]/"},
      // Bytes no host name holds, and brackets that hold no IPv6 address.
      {"https://h!x.example/", "https://[redacted]/"},
      {"https://a%25b/", "https://[redacted]/"},
      {"https://[Hunter7Pw]/", "https://[redacted]/"},
      {"https://[::1]x/", "https://[redacted]/"},
      {"https://[fe80::1%25]/", "https://[redacted]/"},
      // A scheme-less text: what reads as a scheme is a user name, the
      // separators after it the start of a password.
      {"Tok3nAbcXyz9:/x@example.com", "example.com"},
      {"user:/Secret@example.com/p", "example.com/p"},
      {"user:\\Secret@example.com", "example.com"},
      {"Tok3nAbcXyz9:\\\\x@example.com:8443/p", "example.com:8443/p"},
      {"https:/user:Secret@example.com", "example.com"},
      // Hosts and ports that stay as they are.
      {"https://h:1/", "https://h:1/"},
      {"https://h:65535/", "https://h:65535/"},
      {"https://10.0.0.1:8443/v1", "https://10.0.0.1:8443/v1"},
      {"https://my_host-1.example/", "https://my_host-1.example/"},
      {"https://b\u00fccher.example/", "https://b\u00fccher.example/"},
      {"https://b%C3%BCcher.example/", "https://b%C3%BCcher.example/"},
      {"https://[::ffff:10.0.0.1]:443/", "https://[::ffff:10.0.0.1]:443/"},
      {"https://u:p@[fe80::1%25eth0]:8443/", "https://[fe80::1%25eth0]:8443/"},
      {"https://:443/", "https://:443/"},
      {"https:/h/x", "https:/h/x"},
      {"localhost:8080/x", "localhost:8080/x"},
      {"//h/x", "//h/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(URLWithoutUserinfo(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// Whatever form the URL takes, its password never comes back.
TEST(URLWithoutUserinfoTest, NoFormKeepsThePassword) {
  const std::string forms[] = {
      "http://user:PASSWORD@host/",
      " https://user:PASSWORD@host/",
      "https://user:PASSWORD@host/ \t",
      "\x7fhttps://user:PASSWORD@host/",
      "http://user:PASS/WORD@host/",
      "http://user:PASS?WORD@host/",
      "http://user:PASS#WORD@host/",
      "http://user:PA@SS/WO?RD#X@host/p?q#f",
      "http://user:12/PASSWORD@host/",  // reads as host "user" port 12
      "http://user/PASSWORD@host/",
      "http://user:PASS%2FWORD@host/",
      "http://user%3APASSWORD@host/",
      "http://user:PASS%40WORD@host/",
      "https://user:PASSWORD@[::1]:8443/v1",
      "https://user:PASS]WORD@[::1]/",
      "https://user:PASS/WORD@[fe80::1%25eth0]/",
      "user:PASSWORD@host",
      "user:PASS/WORD@host/x",
      "//user:PASSWORD@host/",
      "<https://user:PASSWORD@host/>",
      "https:user:PASSWORD@host",
      "https:\\\\user:PASS\\WORD@host",
      "https://user:PASSWORD",
      "https://user:PASS WORD@host/",
      "https://PASSWORD@",
  };
  for (const std::string& url : forms) {
    const std::string out = URLWithoutUserinfo(url);
    EXPECT_EQ(out.find("PASS"), std::string::npos)
        << ::testing::PrintToString(url) << " gave " << out;
    EXPECT_EQ(out.find("WORD"), std::string::npos)
        << ::testing::PrintToString(url) << " gave " << out;
  }
}

// Builds URL texts around a password from a fixed seed: the same forms on
// every run.
class PasswordForms {
 public:
  struct Form {
    std::string url;
    std::string password;  // as the owner typed it
    std::string written;   // as it stands in url
  };

  explicit PasswordForms(uint32_t seed) : rng_(seed) {}

  Form Next() {
    Form form;
    form.password = password();
    // Without an "@" nothing marks where the password ends, so it holds no
    // separator, "?", "#" or "@" there: "user:12345/x" is a host, a port and
    // a path.
    const bool withAt = below(4) != 0;
    if (!withAt) {
      for (char& c : form.password) {
        if (std::string_view("/\\?#@").find(c) != std::string_view::npos) c = 'q';
      }
    }
    form.written = written(form.password);
    std::string url = pick({"", "", " ", "\t"});
    std::string prefix = pick({"", "https://", "HTTP://", "svn+ssh.1://", "http:///", "//", "\\\\",
                               "/", "https:", "http:/", "https:\\\\", "http:\\/", "mailto:"});
    // A text that starts with no scheme has no authority: without an "@"
    // what follows its "//" reads as a path, so such a text comes only with one.
    if (withAt && below(8) == 0) prefix = "<https://";
    url += prefix;
    if (withAt) {
      switch (below(3)) {
        case 0:  // a user and the password
          url += pick({"user", "", "u%41", "\u00e9l\u00e8ve", "a@b", "x/y", "a:b"});
          url += ":" + form.written + "@";
          break;
        case 1:  // the password as the user name
          url += form.written + "@";
          break;
        default:  // the password as the user name, and a password after it
          url += form.written + ":";
          // Right at the start "token://" reads as a scheme.
          url += prefix.empty() ? pick({"/x", "\\x", "\\\\x", "", "x"})
                                : pick({"/x", "\\x", "//x", "", "x"});
          url += "@";
          break;
      }
      url += pick({"example.com", "h", "10.0.0.1", "[::1]", "[fe80::1%25eth0]",
                   "b\u00fccher.example", "b%C3%BCcher.example", ""});
      url += pick({"", "", ":443", ":8080", ":"});
    } else {
      url += pick({"user", "user", "", "\u00e9l\u00e8ve", "u%41"});
      url += ":" + form.written;
      url += pick({"", ":443", ":", ":1", "]"});
    }
    url += pick({"", "/", "/p", "/p?q=1#f", "?x", "#f", "\\x", "/x@y", "/\u20ac"});
    url += pick({"", "", " ", "\n"});
    form.url = std::move(url);
    return form;
  }

 private:
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string pick(std::initializer_list<const char*> options) {
    return std::string(options.begin()[below(options.size())]);
  }

  // Six to sixteen pieces, at least one a letter or digit: ASCII letters and
  // digits, the bytes that end a URL's parts, "%", blanks and UTF-8 characters.
  std::string password() {
    static constexpr std::string_view kAlnum =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr const char* kPieces[] = {
        "/", "\\", ":", "?", "#",      "@",      "%",          "%41", "[", "]",
        "!", "$",  "&", "'", "(",      "+",      ",",          ";",   "=", "~",
        "-", ".",  "_", " ", "\u00e9", "\u20ac", "\U0001F511", "://", "//"};
    std::string out;
    out.push_back(kAlnum[below(kAlnum.size())]);
    const size_t pieces = 5 + below(11);
    for (size_t i = 0; i < pieces; ++i) {
      if (below(3) != 0) {
        out.push_back(kAlnum[below(kAlnum.size())]);
      } else {
        out += kPieces[below(std::size(kPieces))];
      }
      // The piece may land before the first letter or digit.
      if (i == 0 && below(4) == 0) std::rotate(out.begin(), out.begin() + 1, out.end());
    }
    return out;
  }

  // The password as it is, with every byte escaped, or with only the bytes
  // that are no letter or digit escaped.
  std::string written(const std::string& password) {
    const size_t how = below(5);
    if (how >= 2) return password;
    std::string out;
    for (char c : password) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (how == 1 && alnum) {
        out.push_back(c);
      } else {
        AppendPercentEscaped(out, static_cast<unsigned char>(c));
      }
    }
    return out;
  }

  std::mt19937 rng_;
};

// Every "%XX" escape decoded; any other byte as it is.
std::string PercentDecoded(std::string_view s) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t width = 1;
    if (DecodeRune(s, width) < 0) return false;
    s.remove_prefix(width);
  }
  return true;
}

TEST(URLWithoutUserinfoTest, GeneratedFormsNeverKeepThePassword) {
  PasswordForms forms(20260316);
  for (int i = 0; i < 4000; ++i) {
    const PasswordForms::Form form = forms.Next();
    const std::string out = URLWithoutUserinfo(form.url);
    const std::string decoded = PercentDecoded(out);
    for (const std::string& secret : {form.password, form.written, PercentDecoded(form.password)}) {
      if (secret.size() < 6) continue;
      ASSERT_EQ(out.find(secret), std::string::npos)
          << ::testing::PrintToString(form.url) << " gave " << ::testing::PrintToString(out);
      ASSERT_EQ(decoded.find(secret), std::string::npos)
          << ::testing::PrintToString(form.url) << " gave " << ::testing::PrintToString(out);
    }
    if (IsValidUTF8(form.url)) {
      ASSERT_TRUE(IsValidUTF8(out))
          << ::testing::PrintToString(form.url) << " gave " << ::testing::PrintToString(out);
    }
  }
}

TEST(PathSegmentEscapeTest, OneSegmentWhateverTheText) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plan", "plan"},
      {"Team-notes_v2.1~draft", "Team-notes_v2.1~draft"},
      {"a b", "a%20b"},
      {"new\nline", "new%0Aline"},
      {"what?", "what%3F"},
      {"frag#ment", "frag%23ment"},
      {"../../x", "..%2F..%2Fx"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a/b%2F+c", "a%2Fb%252F%2Bc"},
      {"caf\u00e9", "caf%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathSegmentEscape(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace url_test
}  // namespace vantle
