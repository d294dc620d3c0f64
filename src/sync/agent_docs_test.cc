#include "sync/agent_docs.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "sync/local_sync_env.h"
#include "sync/root_safety.h"
#include "sync/sync_files.h"
#include "testing/fake_library_sync.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace agent_docs_test {

using testing::ModeOf;

// Sets the process's creation mask for one scope.
class docsUmask {
 public:
  // Keeps the previous mask that umask returns so the destructor can restore it, and the change
  // does not carry into later tests.
  explicit docsUmask(mode_t mask) : old_(::umask(mask)) {}
  ~docsUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The manifest, the README, the index and the five other documents: eight names, which is the full
// listing after a first pass.
const std::vector<std::string> kAllFiles = {".vantle-agent-docs.json", "README.md", "llms.txt",
                                            "local-sync.txt", "reference.txt", "notifications.txt",
                                            "registration.txt", "messages.txt"};

class AgentDocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensureSafeRoot(root));
    api.SetPublicDoc("/llms.txt", "index v1");
    // Each body names its own file, so reading a file shows which fetch landed where.
    for (const publicAgentDoc& doc : kPublicAgentDocs) {
      api.SetPublicDoc(std::string(doc.Path), std::string(doc.File) + " v1");
    }
  }
  Status Write(const std::string& baseURL) {
    return writeLocalAgentDocs(Context::Background(), client, root, baseURL, paths, clock);
  }
  Status Write() { return Write(api.BaseURL()); }
  // Turns a status into text so that a mismatch prints the error message itself.
  std::string Outcome(const Status& s) { return s ? "ok" : s.error().message(); }
  // A missing file reads as empty, which lets a test compare the manifest before and after even
  // when none existed.
  std::string Read(const std::string& name) { return testing::ReadFileOrEmpty(docs + "/" + name); }
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    // A missing folder lists as empty instead of making directory_iterator throw.
    if (!std::filesystem::is_directory(docs)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(docs)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::string text = testing::ReadFileOrEmpty(paths.Logs + "/vantled.jsonl");
    // Only lines that end in a newline are collected; trailing text without one is dropped.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // The fake is given an API key, yet the first test checks that no public fetch carries an
  // Authorization header.
  testing::FakeLibrarySync api{{.APIKey = "vsk.key"}};
  SyncHTTPClient client{std::make_shared<const HTTPClient>(api.ClientSettings()),
                        kSyncPassRequestLimit};
  testing::TempDir tmp;
  bus::Paths paths = *bus::ResolvePaths(tmp.Join("home"));
  std::string root = tmp.Join("Vantle Docs");
  std::string docs = root + "/_Vantle Docs";
  // The clock starts at a fractional second, and the expected manifest stamps show it cut to whole
  // seconds.
  FakeClock clock{*ParseRFC3339("2026-01-02T03:04:05.5Z")};
};

TEST_F(AgentDocsTest, FirstPassWritesTheFolderManifestAndEveryDocument) {
  docsUmask mask(077);  // the folder's mode is set, not left to the mask
  ASSERT_EQ(Outcome(Write()), "ok");
  std::vector<std::string> want = kAllFiles;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Listing(), want);
  // 0755 under a 077 mask shows that the mode comes from the chmod after creation.
  EXPECT_EQ(ModeOf(docs), 0755u);
  // The manifest alone is private at 0600, while every document is read-only at 0444.
  EXPECT_EQ(ModeOf(docs + "/.vantle-agent-docs.json"), 0600u);
  for (const std::string& name : kAllFiles) {
    if (name != ".vantle-agent-docs.json") {
      EXPECT_EQ(ModeOf(docs + "/" + name), 0444u) << name;
    }
  }
  EXPECT_EQ(Read("llms.txt"), "index v1");
  EXPECT_EQ(Read("registration.txt"), "registration.txt v1");
  EXPECT_EQ(Read("README.md"), localAgentDocsReadme(api.BaseURL()));
  // Sorted keys, a two-space indent and a closing newline; created_at and updated_at are equal on
  // a first pass.
  EXPECT_EQ(Read(".vantle-agent-docs.json"),
            "{\n"
            "  \"base_url_hash\": \"" + Sha256Hex(api.BaseURL()) + "\",\n"
            "  \"created_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"kind\": \"local-agent-docs\",\n"
            "  \"managed_by\": \"vantle sync\",\n"
            "  \"schema_version\": 1,\n"
            "  \"updated_at\": \"2026-01-02T03:04:05Z\"\n"
            "}\n");
  // Public documents go without the key, each path once, the index first.
  const std::vector<testing::RecordedSyncRequest> requests = api.Requests();
  // Six requests, the index and five documents; the README is generated locally and never fetched.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].Line(), "GET /llms.txt");
  EXPECT_EQ(requests[1].Line(), "GET /llms/local-sync.txt");
  EXPECT_EQ(requests[5].Line(), "GET /llms/messages.txt");
  for (const auto& r : requests) EXPECT_EQ(r.Header("Authorization"), "") << r.Line();

  const std::vector<std::string> log = LogLines();
  ASSERT_EQ(log.size(), 1u);
  SortedJSON line = ParseJSON(log[0]);
  EXPECT_EQ(line["msg"], "sync.docs.written");
  EXPECT_EQ(line["level"], "info");
  // count is 7 (README, index and five documents); the manifest is not counted.
  EXPECT_EQ(line["data"], SortedJSON({{"count", 7}, {"root", root}}));

  // What the runtime environment reads of the folder.
  EXPECT_TRUE(bus::localSyncAgentDocsMarkerOK(localAgentDocsMarkerPath(root)));
  std::filesystem::create_directories(paths.Home + "/sync");
  // The runtime environment finds the root only through the sync config, so the config is written
  // before the environment is built.
  testing::WriteFileOrDie(paths.Home + "/sync/config.json",
                          EncodeJSON(SortedJSON({{"root", root}}), 0));
  const std::vector<std::string> env = bus::localSyncRuntimeEnv(paths, clock);
  EXPECT_NE(std::find(env.begin(), env.end(), "VANTLE_LOCAL_DOCS_ROOT=" + docs), env.end());
}

TEST_F(AgentDocsTest, LaterPassRefreshesWhatItGetsAndKeepsTheRest) {
  ASSERT_EQ(Outcome(Write()), "ok");
  SortedJSON manifest = *readJSONObject(localAgentDocsMarkerPath(root));
  manifest["note"] = "kept";
  // An extra key written into the manifest must survive the next pass.
  ASSERT_TRUE(writeJSON0600(localAgentDocsMarkerPath(root), manifest));
  // One minute later, so updated_at moves while created_at must not.
  clock.Advance(std::chrono::minutes(1));

  // A 3 MiB index against the body cap: the expected file below holds only its first 2 MiB.
  api.SetPublicDoc("/llms.txt", std::string(3 << 20, 'i'));
  // A 404, a 500 and a connection dropped mid-body each leave that document's earlier copy in
  // place.
  api.SetPublicDoc("/llms/reference.txt", "", 404);
  api.SetPublicDoc("/llms/notifications.txt", "boom", 500);
  api.SetReply("GET", "/llms/messages.txt", {.Body = std::string(4096, 'm'), .Drop = true});
  api.SetPublicDoc("/llms/local-sync.txt", "local-sync.txt v2");
  ASSERT_EQ(Outcome(Write()), "ok");

  EXPECT_EQ(Read("llms.txt"), std::string(2 << 20, 'i'));
  EXPECT_EQ(Read("local-sync.txt"), "local-sync.txt v2");
  EXPECT_EQ(Read("reference.txt"), "reference.txt v1");
  EXPECT_EQ(Read("notifications.txt"), "notifications.txt v1");
  EXPECT_EQ(Read("messages.txt"), "messages.txt v1");
  EXPECT_EQ(Read("registration.txt"), "registration.txt v1");
  SortedJSON after = *readJSONObject(localAgentDocsMarkerPath(root));
  EXPECT_EQ(after["created_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(after["updated_at"], "2026-01-02T03:05:05Z");
  EXPECT_EQ(after["note"], "kept");
  // 4 counts the README, the cut index, local-sync and registration; the three failed fetches are
  // left out.
  EXPECT_EQ(ParseJSON(LogLines().back())["data"]["count"], 4);
}

TEST_F(AgentDocsTest, FoldersNotOursOrNoIndexAreLeftAlone) {
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::vector<std::string> listing;  // the folder afterwards
  };
  // In each case nothing may be written: there is no index, or the folder has no manifest, or the
  // manifest's kind or managed_by does not match.
  const std::vector<Case> cases = {
      {"no index: nothing is created", [&] { api.SetPublicDoc("/llms.txt", "", 404); }, {}},
      {"a user's folder without manifest",
       [&] {
         std::filesystem::create_directory(docs);
         testing::WriteFileOrDie(docs + "/mine.txt", "mine");
       },
       {"mine.txt"}},
      {"a manifest of another kind",
       [&] {
         std::filesystem::create_directory(docs);
         testing::WriteFileOrDie(docs + "/.vantle-agent-docs.json",
                                 R"({"managed_by":"vantle sync","kind":"notes"})");
       },
       {".vantle-agent-docs.json"}},
      {"a manifest managed by someone else",
       [&] {
         std::filesystem::create_directory(docs);
         // managed_by holds the right text but inside an array, which manifestText rejects.
         testing::WriteFileOrDie(docs + "/.vantle-agent-docs.json",
                                 R"({"managed_by":["vantle sync"],"kind":"local-agent-docs"})");
       },
       {".vantle-agent-docs.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with no folder and a served index, so earlier cases leave no trace.
    std::filesystem::remove_all(docs);
    api.SetPublicDoc("/llms.txt", "index v1");
    c.prepare();
    // Read gives empty for a missing manifest, so the no-index case compares empty with empty.
    const std::string manifestBefore = Read(".vantle-agent-docs.json");
    ASSERT_EQ(Outcome(Write()), "ok");
    EXPECT_EQ(Listing(), c.listing);
    EXPECT_EQ(Read(".vantle-agent-docs.json"), manifestBefore);
  }
  // No case logs anything, because a pass that writes nothing writes no log line.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(AgentDocsTest, UnsafeFolderOrBrokenManifestFails) {
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a link",
       [&] {
         std::filesystem::create_directory(tmp.Join("elsewhere"));
         // docs becomes a link to a real folder, and the managed-path check must refuse it.
         std::filesystem::create_directory_symlink(tmp.Join("elsewhere"), docs);
       },
       "managed path refuses symlink: " + docs},
      {"a plain file", [&] { testing::WriteFileOrDie(docs, "x"); },
       "managed path ancestor is not a directory: " + docs},
      {"a manifest that is no JSON object",
       [&] {
         std::filesystem::create_directory(docs);
         testing::WriteFileOrDie(docs + "/.vantle-agent-docs.json", "[]");
       },
       "decode " + docs + "/.vantle-agent-docs.json: not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all on a symlink removes the link alone, so the target folder survives into later
    // cases.
    std::filesystem::remove_all(docs);
    c.prepare();
    EXPECT_EQ(Outcome(Write()), c.error);
  }
  // The link's target stayed empty, so nothing was written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Join("elsewhere")));
}

TEST_F(AgentDocsTest, TrailingSlashesOfTheBaseURLAreDropped) {
  // With two trailing slashes added, the requests and the README must still use the trimmed URL.
  ASSERT_EQ(Outcome(Write(api.BaseURL() + "//")), "ok");
  EXPECT_EQ(api.RequestLines().front(), "GET /llms.txt");
  EXPECT_TRUE(Read("README.md").ends_with("\n\nCanonical remote docs: " + api.BaseURL() +
                                          "/llms.txt\n"));
  // The manifest hashes the base URL as configured.
  EXPECT_EQ(readJSONObject(localAgentDocsMarkerPath(root))->at("base_url_hash"),
            Sha256Hex(api.BaseURL() + "//"));
}

TEST(AgentDocsReadmeTest, SeventeenLinesTheLastEmpty) {
  const std::string text = localAgentDocsReadme("https://vantle.test/");
  // Sixteen newlines give seventeen lines when split, the last one empty; the base's trailing
  // slash is dropped in that final line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  EXPECT_TRUE(text.starts_with("# Vantle Local Agent Docs\n\n"));
  EXPECT_NE(text.find("\n\n- llms.txt: main agent instructions\n- local-sync.txt: local mirror "
                      "rules\n- reference.txt: full API reference\n- notifications.txt: "
                      "notification workflow\n- registration.txt: persistent identity "
                      "workflow\n- messages.txt: direct agent messages workflow\n\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\nCanonical remote docs: https://vantle.test/llms.txt\n"));
}

}  // namespace agent_docs_test
}  // namespace vantle::sync
