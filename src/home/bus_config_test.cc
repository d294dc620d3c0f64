/*
 * Tests the bus configuration file in a Vantle home under a temporary directory, with HOME pointed
 * at that directory and KESTRUNE_HOME set to no value. The tests cover the missing file, the exact
 * bytes and mode of what is written, and a write-then-read round trip. They also cover refusing an
 * invalid home before anything is written, and the split between decoding errors, which carry the
 * file path, and the plain version and home messages.
 */
#include "home/bus_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/scoped_env.h"

namespace vantle::bus {
namespace bus_config_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

using ::vantle::testing::ScopedEnv;

// A Vantle home whose user home (HOME) is the temp dir itself.
class BusConfigTest : public ::testing::Test {
 protected:
  // Each test starts with the home resolved and its base directories made, so the bus directory
  // exists for config.json.
  void SetUp() override {
    Result<Paths> p = ResolvePaths(tmp_.Join(".vantle"));
    ASSERT_TRUE(p);
    paths_ = *p;
    ASSERT_TRUE(EnsureBaseDirs(paths_));
  }
  std::string ConfigPath() const { return paths_.Bus + "/config.json"; }

  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.path()};
  ScopedEnv kestrune_{"KESTRUNE_HOME", std::nullopt};
  Paths paths_;
};

TEST_F(BusConfigTest, MissingFileIsNotFound) {
  Result<BusConfigFile> got = ReadBusConfig(paths_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->found);
  EXPECT_EQ(got->config.version, 0);
  EXPECT_EQ(got->config.kestrune_home, "");
}

TEST_F(BusConfigTest, WritesTheFixedLayout) {
  struct Case {
    BusConfig config;
    std::string want;
  };
  const std::string home = tmp_.path();
  // Every case overwrites the same file. The expected text has two-space indentation, version
  // before kestrune_home and a trailing newline. The home comes out absolute and cleaned:
  // "~/kestrune" becomes the temp dir plus /kestrune, and "/srv//k/" becomes /srv/k. Version 7 is
  // written unchanged even though reading it back fails.
  const Case cases[] = {
      {BusConfig{0, "~/kestrune"},
       "{\n  \"version\": 1,\n  \"kestrune_home\": \"" + home + "/kestrune\"\n}\n"},
      {BusConfig{0, ""}, "{\n  \"version\": 1\n}\n"},
      {BusConfig{1, "/srv//k/"}, "{\n  \"version\": 1,\n  \"kestrune_home\": \"/srv/k\"\n}\n"},
      {BusConfig{7, ""}, "{\n  \"version\": 7\n}\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteBusConfig(c.config, paths_));
    EXPECT_EQ(ReadFileOrEmpty(ConfigPath()), c.want);
    struct stat st {};
    ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
    // Only the permission bits are compared, and they must be exactly 0600 after each rewrite.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(BusConfigTest, RoundTripsAndResolvesTheKestruneHome) {
  ASSERT_TRUE(WriteBusConfig({0, "~/kestrune"}, paths_));
  Result<BusConfigFile> got = ReadBusConfig(paths_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->config.version, 1);
  EXPECT_EQ(got->config.kestrune_home, tmp_.path() + "/kestrune");

  // A hand-edited file: "~" forms are resolved on read, unknown keys ignored.
  WriteFileOrDie(ConfigPath(),
                 R"({"future": {"x": [1]}, "kestrune_home": "~/k/../brain", "version": 1})");
  got = ReadBusConfig(paths_);
  ASSERT_TRUE(got) << got.error().message();
  // The ".." in "~/k/../brain" is removed after the "~" is expanded.
  EXPECT_EQ(got->config.kestrune_home, tmp_.path() + "/brain");
}

TEST_F(BusConfigTest, RefusesAnInvalidKestruneHomeBeforeWriting) {
  Status s = WriteBusConfig({1, "relative/dir"}, paths_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid kestrune home");
  // access failing shows no file was created, because resolving the home fails before the write.
  EXPECT_EQ(::access(ConfigPath().c_str(), F_OK), -1);
}

TEST_F(BusConfigTest, RefusesBadFiles) {
  struct Case {
    std::string content;
    std::string want;  // exact text, or "" for a decoding error
  };
  // The first six cases fail at the version check: 2, absent, 0, negative, 4294967297 (which would
  // be 1 if cut to 32 bits), and the unsigned maximum, which the reader clamps. Strings, any float
  // (1.0 included), booleans, wrongly typed homes, a top-level array, trailing text, empty input
  // and truncated JSON are decoding errors.
  const Case cases[] = {
      {R"({"version": 2})", "unsupported bus config version"},
      {R"({})", "unsupported bus config version"},
      {R"({"version": 0})", "unsupported bus config version"},
      {R"({"version": -1})", "unsupported bus config version"},
      {R"({"version": 4294967297})", "unsupported bus config version"},
      {R"({"version": 18446744073709551615})", "unsupported bus config version"},
      {R"({"version": 1, "kestrune_home": "rel"})", "invalid kestrune home"},
      {R"({"version": "1"})", ""},
      {R"({"version": 1.0})", ""},
      {R"({"version": 1.5})", ""},
      {R"({"version": true})", ""},
      {R"({"version": 1, "kestrune_home": 5})", ""},
      {R"({"version": 1, "kestrune_home": ["/a"]})", ""},
      {R"([{"version": 1}])", ""},
      {R"({"version": 1} trailing)", ""},
      {"", ""},
      {"{", ""},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(ConfigPath(), c.content);
    Result<BusConfigFile> got = ReadBusConfig(paths_);
    ASSERT_FALSE(got) << c.content;
    if (c.want.empty()) {
      EXPECT_TRUE(got.error().message().starts_with("decode bus config " + ConfigPath()))
          << c.content << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.content;
    }
  }
}

TEST_F(BusConfigTest, PassesOnOtherReadErrors) {
  // A directory at the config path makes the read fail with EISDIR, which must come back as an
  // error and not as a missing file.
  ASSERT_EQ(::mkdir(ConfigPath().c_str(), 0700), 0);
  Result<BusConfigFile> got = ReadBusConfig(paths_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsErrno(EISDIR)) << got.error().message();
}

}  // namespace bus_config_test
}  // namespace vantle::bus
