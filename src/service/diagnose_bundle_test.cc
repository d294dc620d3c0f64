#include "service/diagnose_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/timefmt.h"
#include "base/workdir.h"
#include "home/paths.h"
#include "testing/cli_process.h"
#include "testing/profile_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace diagnose_bundle_test {

using ::vantle::testing::AgentProfileFile;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::TestAgentSecret;
using ::vantle::testing::WriteAgentProfile;
using ::vantle::testing::WriteFileOrDie;

// 2026-03-04T05:06:07Z.
Time FixedTime() {
  Result<Time> t = ParseRFC3339("2026-03-04T05:06:07Z");
  return t ? *t : Time{};
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One member of an archive as read back.
struct Member {
  std::string name;
  std::string body;
  mode_t type = 0;
  mode_t perm = 0;
  int64_t uid = -1;
  int64_t gid = -1;
  std::string uname;
  std::string gname;
  time_t mtime = 0;
};

// What an archive holds: its members in order, and the format and filter
// libarchive detected.
struct ReadBack {
  bool ok = false;
  int format = 0;
  std::string filter;
  std::vector<Member> members;
};

ReadBack ReadTarGz(const std::string& bytes) {
  ReadBack out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  struct archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    Member m;
    m.name = archive_entry_pathname(entry);
    m.type = archive_entry_filetype(entry);
    m.perm = archive_entry_perm(entry);
    m.uid = archive_entry_uid(entry);
    m.gid = archive_entry_gid(entry);
    if (const char* u = archive_entry_uname(entry)) m.uname = u;
    if (const char* g = archive_entry_gname(entry)) m.gname = g;
    m.mtime = archive_entry_mtime(entry);
    char buffer[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) m.body.append(buffer, n);
    out.members.push_back(std::move(m));
  }
  out.ok = rc == ARCHIVE_EOF;
  out.format = archive_format(a);
  if (archive_filter_count(a) > 1) out.filter = archive_filter_name(a, 0);
  archive_read_free(a);
  return out;
}

TEST(SanitizeDiagnoseAttachmentNameTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "notes.txt"},
      {"  spaced name.log\t", "spaced-name.log"},
      {"a?b*c", "a-b-c"},
      {"   ??? ", ""},
      {".", ""},
      {"/", ""},
      {"..", ""},
      {"..hidden.", "hidden"},
      {"-x-", "x"},
      {"Ünïcode.md", "n-code.md"},  // one "-" per character, not per byte
      {"\xff\xfe.bin", "bin"},      // stray bytes count one each, then trimmed
      {"a\xff"
       "b",
       "a-b"},
      {"ok_name-1.2", "ok_name-1.2"},
      {std::string(79, 'a') + ".-b", std::string(79, 'a')},  // cut at 80, trimmed again
      {std::string(100, 'z'), std::string(80, 'z')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeDiagnoseAttachmentName(c.in), c.want) << c.in;
  }
}

TEST(DiagnoseAttachmentEntryTest, NamesSourcesAndRefusals) {
  TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.Join("a"), 0700));
  ASSERT_TRUE(MkdirAll(tmp.Join("b"), 0700));
  WriteFileOrDie(tmp.Join("a/x"), "1");
  WriteFileOrDie(tmp.Join("b/x"), "2");
  WriteFileOrDie(tmp.Join("b/ ?? ?"), "3");

  Result<bundleEntry> first = diagnoseAttachmentEntry(tmp.Join("a/x"), 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "attachments/x");
  EXPECT_EQ(first->source, tmp.Join("a/x"));
  EXPECT_FALSE(first->optional);
  EXPECT_FALSE(first->body);

  Result<bundleEntry> second = diagnoseAttachmentEntry(tmp.Join("b/../b/x"), 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "attachments/02-x");
  EXPECT_EQ(second->source, tmp.Join("b/x"));

  Result<bundleEntry> odd = diagnoseAttachmentEntry(tmp.Join("b/ ?? ?"), 0);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->name, "attachments/attachment.txt");
  Result<bundleEntry> hundredth = diagnoseAttachmentEntry(tmp.Join("a/x"), 99);
  ASSERT_TRUE(hundredth);
  EXPECT_EQ(hundredth->name, "attachments/100-x");

  // A relative path is taken against the working directory.
  Result<std::string> cwd = WorkingDirectory();
  ASSERT_TRUE(cwd);
  const std::string rel = "diagnose-rel-" + std::to_string(::getpid());
  WriteFileOrDie(*cwd + "/" + rel, "r");
  Result<bundleEntry> relative = diagnoseAttachmentEntry(rel, 0);
  ::unlink((*cwd + "/" + rel).c_str());
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->source, *cwd + "/" + rel);

  Result<bundleEntry> dir = diagnoseAttachmentEntry(tmp.Join("a"), 0);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "include-file must be a file, not a directory");
  Result<bundleEntry> missing = diagnoseAttachmentEntry(tmp.Join("nope"), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read include-file: stat " + tmp.Join("nope") + ": No such file or directory");
}

TEST(CollectSystemInfoTest, SortedKeysProfilesWithoutSecretsAndNoTrailingNewline) {
  TempDir tmp;
  ScopedEnv baseURL("VANTLE_BASE_URL", "https://env.example.test/");
  Result<bus::Paths> paths = bus::ResolvePaths(tmp.Join("vh"));
  ASSERT_TRUE(paths);
  ASSERT_TRUE(MkdirAll(paths->Home, 0700));
  const std::string secretA = TestAgentSecret("AaaaaaaaaaaaaaaaaaaaaaaA");
  const std::string secretB = TestAgentSecret("BbbbbbbbbbbbbbbbbbbbbbbB");
  const std::string secretC = TestAgentSecret("CccccccccccccccccccccccC");
  WriteAgentProfile(paths->Home, {.handle = "zed.bot", .secret = secretA});
  WriteAgentProfile(
      paths->Home,
      {.handle = "acme.bot", .secret = secretB, .baseURL = "https://own.example.test/"});
  // A base URL that carries the secret itself is not repeated.
  WriteAgentProfile(paths->Home, {.handle = "leaky.bot",
                                  .secret = secretC,
                                  .baseURL = "https://h.example.test/?k=" + secretC});
  WriteAgentProfile(paths->Home, {.handle = "bad.bot", .secret = "not-a-secret"});

  Result<std::string> info = collectSystemInfo(true, *paths, FixedTime());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->ends_with("\n"));
  for (const std::string& secret : {secretA, secretB, secretC}) {
    EXPECT_EQ(info->find(secret), std::string::npos) << *info;
  }
  SortedJSON doc = ParseJSON(*info);
  ASSERT_TRUE(doc.is_object()) << *info;
  // Indented by two blanks with the keys in byte order: the text is what the
  // sorted encoder writes.
  EXPECT_EQ(*info, EncodeJSON(doc, 2));
  EXPECT_EQ(doc["collected_at"], "2026-03-04T05:06:07Z");
  EXPECT_EQ(doc["cli_version"], std::string(kProgramVersion));
  EXPECT_EQ(doc["protocol_version"], 1);
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["arch"], "amd64");
  EXPECT_TRUE(doc["toolchain_version"].get<std::string>().starts_with("gcc ") ||
              doc["toolchain_version"].get<std::string>().starts_with("clang "));
  EXPECT_EQ(doc["home"], paths->Home);
  EXPECT_EQ(doc["store_initialized"], false);
  EXPECT_EQ(doc["include_history"], true);
  EXPECT_EQ(doc["profiles"],
            SortedJSON::parse(R"([{"handle":"acme.bot","base_url":"https://own.example.test"},
                                 {"handle":"leaky.bot","base_url":"[redacted]"},
                                 {"handle":"zed.bot","base_url":"https://env.example.test"}])"));
  ASSERT_EQ(doc["profile_errors"].size(), 1u);
  EXPECT_EQ(
      doc["profile_errors"][0],
      SortedJSON::parse(R"({"code":"INVALID_AGENT_PROFILE","message":"missing agent secret"})"));
  EXPECT_EQ(doc.size(), 11u);
}

TEST(CollectSystemInfoTest, EmptyHomeWritesEmptyListsAndAnExistingStoreCounts) {
  TempDir tmp;
  Result<bus::Paths> paths = bus::ResolvePaths(tmp.Join("vh"));
  ASSERT_TRUE(paths);
  Result<std::string> info = collectSystemInfo(false, *paths, FixedTime());
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("\"profiles\": []"), std::string::npos) << *info;
  EXPECT_NE(info->find("\"profile_errors\": []"), std::string::npos) << *info;
  EXPECT_EQ(ParseJSON(*info)["store_initialized"], false);

  ASSERT_TRUE(MkdirAll(paths->Bus, 0700));
  WriteFileOrDie(paths->History, "");
  info = collectSystemInfo(false, *paths, FixedTime());
  ASSERT_TRUE(info);
  EXPECT_EQ(ParseJSON(*info)["store_initialized"], true);
}

TEST(BuildDiagnoseBundleTest, BaseURLsAreWrittenWithoutTheirUserInformation) {
  TempDir tmp;
  ScopedEnv baseURL("VANTLE_BASE_URL", "https://envuser:ENVPASSWORD@env.example.test/");
  Result<bus::Paths> paths = bus::ResolvePaths(tmp.Join("vh"));
  ASSERT_TRUE(paths);
  ASSERT_TRUE(MkdirAll(paths->Home, 0700));
  WriteAgentProfile(paths->Home,
                    {.handle = "own.bot", .baseURL = "http://user:PASSWORD@host.example.test/v1"});
  WriteAgentProfile(paths->Home, {.handle = "token.bot", .baseURL = "https://TOKENUSER@h.test"});
  // A leading blank, and a password with an unescaped "/", "?" or "#".
  WriteAgentProfile(paths->Home,
                    {.handle = "blank.bot", .baseURL = " https://user:PASSWORD@blank.test/"});
  WriteAgentProfile(paths->Home,
                    {.handle = "slash.bot", .baseURL = "http://user:PASS/WORD@slash.test/"});
  WriteAgentProfile(paths->Home,
                    {.handle = "query.bot", .baseURL = "http://user:PASS?WORD@query.test/"});
  // A user and password without "@" that look like a host and port, and a
  // token given as the user name of a text without a scheme.
  WriteAgentProfile(paths->Home,
                    {.handle = "port.bot", .baseURL = "https://user:Hunter2Pw:443/v1"});
  WriteAgentProfile(paths->Home, {.handle = "bare.bot", .baseURL = "Tok3nAbcXyz9:/x@bare.test"});
  WriteAgentProfile(paths->Home, {.handle = "env.bot"});
  FakeClock clock(FixedTime());

  Result<DiagnoseBundle> bundle = buildDiagnoseBundle(false, {}, *paths, clock);
  ASSERT_TRUE(bundle) << bundle.error().message();
  ReadBack back = ReadTarGz(bundle->archive);
  ASSERT_TRUE(back.ok);
  ASSERT_EQ(back.members.size(), 1u);
  const std::string& info = back.members[0].body;
  for (const char* leaked : {"PASS", "WORD", "user:", "TOKENUSER", "Hunter2Pw", "Tok3n"}) {
    EXPECT_EQ(info.find(leaked), std::string::npos) << leaked << " in " << info;
  }
  EXPECT_EQ(ParseJSON(info)["profiles"],
            SortedJSON::parse(R"([{"handle":"bare.bot","base_url":"bare.test"},
                                 {"handle":"blank.bot","base_url":"https://blank.test"},
                                 {"handle":"env.bot","base_url":"https://env.example.test"},
                                 {"handle":"own.bot","base_url":"http://host.example.test/v1"},
                                 {"handle":"port.bot","base_url":"https://[redacted]/v1"},
                                 {"handle":"query.bot","base_url":"http://query.test"},
                                 {"handle":"slash.bot","base_url":"http://slash.test"},
                                 {"handle":"token.bot","base_url":"https://h.test"}])"));
}

TEST(MaterializeEntriesTest, OptionalMissingSourcesAreLeftOutOthersFail) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("log"), "line\n");
  WriteFileOrDie(tmp.Join("empty"), "");
  std::vector<bundleEntry> entries = {
      {"logs/a", tmp.Join("log"), std::nullopt, true},
      {"logs/missing", tmp.Join("missing"), std::nullopt, true},
      {"logs/empty", tmp.Join("empty"), std::nullopt, true},
      {"given", tmp.Join("missing"), std::string("kept"), false},
      {"generated", "", std::string("{}"), false},
  };
  Result<std::vector<bundleEntry>> read = materializeEntries(entries);
  ASSERT_TRUE(read) << read.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const bundleEntry& e : *read) got.emplace_back(e.name, e.body.value_or("<none>"));
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{
                {"logs/a", "line\n"}, {"logs/empty", ""}, {"given", "kept"}, {"generated", "{}"}}));

  // A missing attachment, or an optional source that exists but cannot be
  // read, fails with the entry's name.
  Result<std::vector<bundleEntry>> missing =
      materializeEntries({{"attachments/x", tmp.Join("missing"), std::nullopt, false}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read attachments/x: "))
      << missing.error().message();
  ASSERT_TRUE(MkdirAll(tmp.Join("dir"), 0700));
  Result<std::vector<bundleEntry>> unreadable =
      materializeEntries({{"logs/dir", tmp.Join("dir"), std::nullopt, true}});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("read logs/dir: "))
      << unreadable.error().message();
}

TEST(WriteTarGzTest, UstarMembersArePrivateOwnedByZeroAndShareOneTime) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  const std::string longName = "attachments/99-" + std::string(80, 'n');  // 95 bytes
  std::vector<bundleEntry> entries = {
      {"logs/vantled.jsonl", "", std::string("{\"a\":1}\n"), true},
      {"logs/empty.log", "", std::string(), true},
      {longName, "", binary, false},
      {"system.json", "", std::string("{}"), false},
  };
  Result<std::string> archive = writeTarGz(entries, FixedTime());
  ASSERT_TRUE(archive) << archive.error().message();
  // gzip's magic.
  ASSERT_GE(archive->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*archive)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*archive)[1]), 0x8b);

  ReadBack back = ReadTarGz(*archive);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.format, ARCHIVE_FORMAT_TAR_USTAR);
  EXPECT_EQ(back.filter, "gzip");
  ASSERT_EQ(back.members.size(), entries.size());
  const time_t want = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(FixedTime()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Member& m = back.members[i];
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.name, entries[i].name);
    EXPECT_EQ(m.body, *entries[i].body);
    EXPECT_EQ(m.type, static_cast<mode_t>(AE_IFREG));
    EXPECT_EQ(m.perm, 0600u);
    EXPECT_EQ(m.uid, 0);
    EXPECT_EQ(m.gid, 0);
    EXPECT_EQ(m.uname, "");
    EXPECT_EQ(m.gname, "");
    EXPECT_EQ(m.mtime, want);
  }
}

TEST(BuildDiagnoseBundleTest, LogsStoreAttachmentsAndSystemInfoInOrder) {
  TempDir tmp;
  Result<bus::Paths> paths = bus::ResolvePaths(tmp.Join("vh"));
  ASSERT_TRUE(paths);
  ASSERT_TRUE(MkdirAll(paths->Logs, 0700));
  WriteFileOrDie(paths->Logs + "/vantled.jsonl", "{\"event\":\"x\"}\n");
  WriteFileOrDie(paths->Logs + "/vantled.err.log", "");
  WriteFileOrDie(tmp.Join("note.txt"), "note");
  FakeClock clock(FixedTime());

  // Without the store file --include-history adds nothing.
  Result<DiagnoseBundle> bundle =
      buildDiagnoseBundle(true, {tmp.Join("note.txt"), tmp.Join("note.txt")}, *paths, clock);
  ASSERT_TRUE(bundle) << bundle.error().message();
  std::vector<std::string> names;
  for (const bundleEntry& e : bundle->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/vantled.jsonl", "logs/vantled.err.log",
                                             "attachments/note.txt", "attachments/02-note.txt",
                                             "system.json"}));
  ReadBack back = ReadTarGz(bundle->archive);
  ASSERT_TRUE(back.ok);
  ASSERT_EQ(back.members.size(), 5u);
  EXPECT_EQ(back.members[0].body, "{\"event\":\"x\"}\n");
  EXPECT_EQ(ParseJSON(back.members[4].body)["include_history"], true);

  ASSERT_TRUE(MkdirAll(paths->Bus, 0700));
  WriteFileOrDie(paths->History, "SQLite format 3");
  bundle = buildDiagnoseBundle(true, {}, *paths, clock);
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->entries.size(), 4u);
  EXPECT_EQ(bundle->entries[2].name, "bus/history.sqlite");
  EXPECT_EQ(*bundle->entries[2].body, "SQLite format 3");
  bundle = buildDiagnoseBundle(false, {}, *paths, clock);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->entries.size(), 3u);
}

TEST(WriteDiagnoseBundleTest, DefaultPathIsPrivateAndOutputIsUsedAsGiven) {
  TempDir tmp;
  Result<bus::Paths> paths = bus::ResolvePaths(tmp.Join("vh"));
  ASSERT_TRUE(paths);
  ASSERT_TRUE(MkdirAll(paths->Home + "/diagnostics", 0755));
  ASSERT_EQ(::chmod((paths->Home + "/diagnostics").c_str(), 0755), 0);

  Result<std::string> written = writeDiagnoseBundle("", "bytes", *paths, FixedTime());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, paths->Home + "/diagnostics/vantle-diagnose-20260304-050607.tar.gz");
  EXPECT_EQ(ReadFileOrEmpty(*written), "bytes");
  EXPECT_EQ(ModeOf(*written), 0600u);
  EXPECT_EQ(ModeOf(paths->Home + "/diagnostics"), 0700u);

  // --output: no directory made; an existing file is replaced and made private.
  WriteFileOrDie(tmp.Join("out.tgz"), "old old old", 0644);
  written = writeDiagnoseBundle(tmp.Join("out.tgz"), "new", *paths, FixedTime());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, tmp.Join("out.tgz"));
  EXPECT_EQ(ReadFileOrEmpty(tmp.Join("out.tgz")), "new");
  EXPECT_EQ(ModeOf(tmp.Join("out.tgz")), 0600u);
  EXPECT_FALSE(writeDiagnoseBundle(tmp.Join("no/such/dir/b.tgz"), "x", *paths, FixedTime()));
  EXPECT_FALSE(PathExists(tmp.Join("no")));

  // A diagnostics path that is a file cannot be made a directory.
  Result<bus::Paths> other = bus::ResolvePaths(tmp.Join("vh2"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(MkdirAll(other->Home, 0700));
  WriteFileOrDie(other->Home + "/diagnostics", "");
  Result<std::string> blocked = writeDiagnoseBundle("", "x", *other, FixedTime());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create diagnostics dir: "))
      << blocked.error().message();
}

}  // namespace diagnose_bundle_test
}  // namespace vantle::service
