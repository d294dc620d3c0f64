/*
 * Exercises the live files and sync log lines against a throwaway state home. Each test builds a
 * LiveHome: its paths resolve under a fresh temporary folder with the local sync folder already
 * created, and its fake clock stands at a fixed instant that has a fractional second. The tests
 * call the functions under test and compare exact file bytes and permission bits. That pins down
 * key order, escaping, truncation to whole seconds, log rollover, in-place status rewrites, and
 * cursor file naming and validation.
 */
#include "sync/live_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/timefmt.h"
#include "home/log.h"
#include "sync/local_sync_env.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace live_files_test {

struct LiveHome {
  // tmp is declared before paths, so it is constructed first, which this initializer needs because
  // it joins a path under tmp.
  LiveHome() : paths(*bus::ResolvePaths(tmp.Join("home"))) {
    std::filesystem::create_directories(bus::localSyncDir(paths));
  }
  std::string LogFile() const { return paths.Logs + "/vantled.jsonl"; }
  testing::TempDir tmp;
  bus::Paths paths;
  // The fractional seconds let the expected ts strings show that stamps are cut to whole seconds,
  // not rounded.
  FakeClock clock{*ParseRFC3339("2026-01-02T03:04:05.75Z")};
};

// Gives the permission and special bits, or 0 when stat fails, so a missing file fails a mode
// check instead of stopping the test.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(LiveFilesTest, DecodesEvents) {
  // The array-valued "extra" key is skipped as unknown. Below, a missing revision reads 0, while a
  // string revision or a non-object document fails to decode.
  LiveEvent e = *decodeLiveEvent(
      R"({"type":"document.changed","cursor":"c1","slug":"s","revision":4,"extra":[1]})");
  EXPECT_EQ(e.Type, "document.changed");
  EXPECT_EQ(e.Revision, 4);
  EXPECT_EQ(decodeLiveEvent(R"({"type":"x"})")->Revision, 0);
  EXPECT_FALSE(decodeLiveEvent(R"({"revision":"4"})"));
  EXPECT_FALSE(decodeLiveEvent("[]"));
}

TEST(LiveFilesTest, LogLines) {
  LiveHome h;
  writeSyncRuntimeLog("warn", "sync.pass.done", {{"z", "a<b>&c"}, {"count", int64_t{3}}},
                      h.paths, h.clock);
  writeLiveEventReceivedLog(h.paths, {.Type = "document.changed"}, h.clock);
  writeLiveEventReceivedLog(h.paths, {.Type = "t", .Cursor = "c", .Slug = "s", .Reason = "r"},
                            h.clock);
  EXPECT_EQ(testing::ReadFileOrEmpty(h.LogFile()),
            "{\"component\":\"sync.library\",\"data\":{\"count\":3,\"z\":\"a\\u003cb\\u003e"
            "\\u0026c\"},\"level\":\"warn\",\"msg\":\"sync.pass.done\","
            "\"ts\":\"2026-01-02T03:04:05Z\"}\n"
            "{\"component\":\"sync.library\",\"data\":{\"cursor\":\"\",\"type\":"
            "\"document.changed\"},\"level\":\"info\",\"msg\":\"sync.live.event_received\","
            "\"ts\":\"2026-01-02T03:04:05Z\"}\n"
            "{\"component\":\"sync.library\",\"data\":{\"cursor\":\"c\",\"reason\":\"r\","
            "\"slug\":\"s\",\"type\":\"t\"},\"level\":\"info\",\"msg\":"
            "\"sync.live.event_received\",\"ts\":\"2026-01-02T03:04:05Z\"}\n");
  EXPECT_EQ(ModeOf(h.LogFile()), 0600u);
  EXPECT_EQ(ModeOf(h.paths.Logs), 0700u);

  // Logs taken by a file: the line is dropped and the caller goes on.
  LiveHome blocked;
  // A regular file where the Logs folder should be makes folder creation fail. The call still
  // returns normally and leaves the file untouched.
  testing::WriteFileOrDie(blocked.paths.Logs, "not a folder");
  writeSyncRuntimeLog("info", "sync.x", {}, blocked.paths, blocked.clock);
  EXPECT_EQ(testing::ReadFileOrEmpty(blocked.paths.Logs), "not a folder");
}

// Library sync's lines roll the shared log over at the daemon's limit.
TEST(LiveFilesTest, LogLinesRollTheLogOver) {
  LiveHome h;
  std::filesystem::create_directories(h.paths.Logs);
  testing::WriteFileOrDie(h.LogFile(), "{\"older\":true}\n");
  // The file is sized 10 bytes short of the rollover limit, so one more line passes it. The old
  // content moves whole to .1 and the fresh file holds only the new line, created 0600.
  std::filesystem::resize_file(h.LogFile(), bus::kLogRolloverBytes - 10);
  writeSyncRuntimeLog("info", "sync.x", {}, h.paths, h.clock);
  EXPECT_EQ(std::filesystem::file_size(h.LogFile() + ".1"),
            static_cast<std::uintmax_t>(bus::kLogRolloverBytes - 10));
  EXPECT_EQ(testing::ReadFileOrEmpty(h.LogFile()),
            "{\"component\":\"sync.library\",\"data\":{},\"level\":\"info\",\"msg\":"
            "\"sync.x\",\"ts\":\"2026-01-02T03:04:05Z\"}\n");
  EXPECT_EQ(ModeOf(h.LogFile()), 0600u);
}

TEST(LiveFilesTest, ConnectionStatusFeedsTheRuntimeCheck) {
  LiveHome h;
  const std::string root = h.tmp.Join("Library");
  // The root ends in a slash and the key id is empty, so the status shows root exactly as given
  // and leaves key_id out.
  Config config{.BaseURL = "https://h.test", .Root = root + "/", .KeyID = ""};
  ASSERT_TRUE(writeLiveConnectionStatus("connected", h.paths, config, h.clock));
  EXPECT_EQ(testing::ReadFileOrEmpty(liveStatusPath(h.paths)),
            "{\"state\":\"connected\",\"root\":\"" + root +
                "/\",\"base_url\":\"https://h.test\",\"updated_at\":\"2026-01-02T03:04:05Z\"}\n");
  EXPECT_EQ(ModeOf(liveStatusPath(h.paths)), 0600u);
  EXPECT_TRUE(bus::localSyncLiveStatusOK(root, "key_1", h.clock.Now(), h.paths));

  config.KeyID = "key_1";
  // An unknown state reports success but leaves the file as it was, which the still-missing key_id
  // then proves.
  ASSERT_TRUE(writeLiveConnectionStatus("stale", h.paths, config, h.clock));  // ignored
  EXPECT_EQ(testing::ReadFileOrEmpty(liveStatusPath(h.paths)).find("key_id"), std::string::npos);
  ::chmod(liveStatusPath(h.paths).c_str(), 0640);
  // The 0640 mode set just before this write is checked afterwards to show the file was rewritten
  // rather than replaced by a new 0600 one.
  ASSERT_TRUE(writeLiveConnectionStatus("disconnected", h.paths, config, h.clock));
  EXPECT_NE(testing::ReadFileOrEmpty(liveStatusPath(h.paths))
                .find("\"base_url\":\"https://h.test\",\"key_id\":\"key_1\",\"updated_at\""),
            std::string::npos);
  EXPECT_EQ(ModeOf(liveStatusPath(h.paths)), 0640u);  // written in place
  // A disconnected status makes the runtime check fail for the same root and key.
  EXPECT_FALSE(bus::localSyncLiveStatusOK(root, "key_1", h.clock.Now(), h.paths));
}

TEST(LiveFilesTest, CursorFiles) {
  LiveHome h;
  const std::string sync = bus::localSyncDir(h.paths);
  // "." and "/" become "_". The two-byte UTF-8 character becomes a single "_", while the two bytes
  // that form no character become two.
  const std::pair<std::string, std::string> names[] = {
      {"ab.c/d", "live-cursor-ab_c_d"},
      {"", "live-cursor-default"},
      {"k\xC3\xA9y", "live-cursor-k_y"},
      {"A-z_09", "live-cursor-A-z_09"},
      {"\xFF\xFE", "live-cursor-__"},
  };
  for (const auto& [key, name] : names) {
    EXPECT_EQ(liveCursorFile(h.paths, {.KeyID = key}), sync + "/" + name) << key;
  }

  const Config config{.KeyID = "key_1"};
  const std::string file = liveCursorFile(h.paths, config);
  // Before any write the file is missing, which reads as no cursor rather than an error.
  EXPECT_EQ(readLiveCursor(h.paths, config).value(), std::nullopt);
  // Whitespace alone trims to empty. An inner LF, CR or NUL survives trimming and rejects the
  // content. Surrounding spaces and the trailing newline are trimmed away.
  const std::pair<std::string, std::optional<std::string>> reads[] = {
      {" \n\t", std::nullopt},
      {"a\nb\n", std::nullopt},
      {"a\rb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"  cur_1 \n", "cur_1"},
  };
  for (const auto& [content, cursor] : reads) {
    testing::WriteFileOrDie(file, content);
    EXPECT_EQ(readLiveCursor(h.paths, config).value(), cursor);
  }

  ASSERT_TRUE(writeLiveCursor("cur_2", h.paths, config));
  EXPECT_EQ(testing::ReadFileOrEmpty(file), "cur_2\n");
  // Empty, LF-holding and NUL-holding cursors each report success but leave the file at cur_2.
  for (const std::string& bad : {std::string(), std::string("x\ny"), std::string("x\0", 2)}) {
    ASSERT_TRUE(writeLiveCursor(bad, h.paths, config));
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(file), "cur_2\n");
  EXPECT_EQ(*readLiveCursor(h.paths, config), "cur_2");

  // A read failure other than a missing file is returned.
  std::filesystem::remove(file);
  // A folder at the cursor path makes the read fail for a reason other than a missing file, so the
  // error comes back.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(readLiveCursor(h.paths, config));
}

}  // namespace live_files_test
}  // namespace vantle::sync
