/*
 * Tests the diagnose command at three levels. Plain unit tests cover the byte formatter, the
 * yes/no prompt and the bundle summary. End-to-end tests run the built binary against a temporary
 * home holding logs, a stub message store and a profile with a secret, then inspect the printed
 * summary, file modes, the tar listing and system.json. In-process tests call runDiagnoseWith
 * against a fake HTTP server to check the upload request, how each kind of server reply is
 * reported, the size limit and the loopback rule. Small helpers read file modes, split output into
 * lines and run the system tar to look inside bundles.
 */
#include "cmd/diagnose_command.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/context.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "net/loopback_resolve.h"
#include "testing/cli_process.h"
#include "testing/fake_library_sync.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace diagnose_command_test {

using ::vantle::testing::CLIResult;
using ::vantle::testing::FakeLibrarySync;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunVantle;
using ::vantle::testing::TempDir;
using ::vantle::testing::TestAgentSecret;
using ::vantle::testing::WriteAgentProfile;
using ::vantle::testing::WriteFileOrDie;
using Lines = std::vector<std::string>;

// Masks with 07777 so only the permission, setuid, setgid and sticky bits remain and the file-type
// bits are dropped; a failed stat gives 0, so a missing file never matches an expected mode such
// as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Splits on line feeds with getline, so a final line feed adds no empty element ("a\nb\n" gives
// {"a","b"}), while a blank line in the middle stays as "" (the lines[6] check below relies on
// this).
Lines SplitLines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The names in dir, sorted; empty when it cannot be read.
Lines DirNames(const std::string& dir) {
  Lines out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// tar (found on PATH) run with args; its combined output.
std::string Tar(const Lines& args) {
  // tar is looked up only in /usr/bin and /bin, so the test does not depend on the caller's PATH.
  Result<std::string> tar = LookPath("tar", "/usr/bin:/bin");
  if (!tar) return "no tar: " + tar.error().message();
  // A fixed environment with TZ=UTC and LC_ALL=C keeps tar's verbose listing independent of the
  // host's time zone and locale; only standard output is captured.
  Result<CapturedProcess> ran =
      RunCaptured(Context::Background(), *tar, args, {"PATH=/usr/bin:/bin", "TZ=UTC", "LC_ALL=C"},
                  std::nullopt, CaptureOutput::kStdout);
  // Failures come back as text rather than aborting, so a missing or failing tar shows up as a
  // mismatched comparison in the calling test.
  if (!ran) return "tar failed: " + ran.error().message();
  return ran->output;
}

// Below 1024 the value is printed as whole bytes; from there on it uses one decimal in binary
// units. 1048575 prints as "1024.0 KiB" because the switch to MiB happens only at 1048576 exactly.
// UINT64_MAX is about 2^64 / 2^60 = 16 EiB.
TEST(HumanBytesTest, Units) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {26214400, "25.0 MiB"},
      {uint64_t{5} << 40, "5.0 TiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

// The answer is trimmed of spaces and the carriage return and compared without regard to case.
// Only the first line counts, so "n\ny\n" is a no. Empty input is a no, not an error. The prompt
// is always printed after a blank line with " [y/N] " appended.
TEST(PromptYesNoTest, OnlyYAndYesAgree) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"y\n", true}, {"YES\n", true}, {"  yes \r\n", true}, {"y", true},       {"\n", false},
      {"", false},   {"no\n", false}, {"yeah\n", false},    {"n\ny\n", false},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    std::istringstream in(input);
    std::ostringstream out;
    Result<bool> got = promptYesNo(in, out, "Send it?");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
    EXPECT_EQ(out.str(), "\nSend it? [y/N] ");
  }
  // A stream already in the bad state must produce an error Result, which is different from a
  // plain "no".
  std::istringstream broken("y\n");
  broken.setstate(std::ios::badbit);
  std::ostringstream out;
  EXPECT_FALSE(promptYesNo(broken, out, "Send it?"));
}

TEST(PrintBundleSummaryTest, NamesPaddedToTheLongest) {
  std::ostringstream out;
  printBundleSummary(out,
                     {{"logs/vantled.jsonl", "", std::string(1536, 'x'), true},
                      {"system.json", "", std::string(300, 'x'), false}},
                     "/h/diagnostics/b.tar.gz", 2048);
  EXPECT_EQ(out.str(),
            "Diagnostics bundle contents:\n"
            "  logs/vantled.jsonl  1.5 KiB\n"
            "  system.json         300 B\n"
            "\n"
            "Bundle: /h/diagnostics/b.tar.gz (2.0 KiB compressed)\n");
}

// The built vantle against a Vantle home with logs, a message store and a
// profile whose secret must stay out of the bundle.
class DiagnoseEndToEndTest : public ::testing::Test {
 protected:
  // The JSONL log is 25 bytes and the error log is 19; the end-to-end summary lines below expect
  // exactly these sizes. The output log is left empty so a 0-byte entry is exercised.
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(vh_ + "/logs", 0700));
    ASSERT_TRUE(MkdirAll(vh_ + "/bus", 0700));
    WriteFileOrDie(vh_ + "/logs/vantled.jsonl", "{\"event\":\"daemon.start\"}\n");
    WriteFileOrDie(vh_ + "/logs/vantled.out.log", "");
    WriteFileOrDie(vh_ + "/logs/vantled.err.log", "warning: something\n");
    WriteFileOrDie(vh_ + "/bus/history.sqlite", "SQLite format 3\n");
    WriteAgentProfile(
        vh_, {.handle = "acme.reviewer", .secret = secret_, .baseURL = "https://api.example.test"});
  }
  // VANTLE_BASE_URL is forced to empty so a value from the outer environment cannot reach the
  // child; entries in extra override both defaults.
  CLIResult Vantle(Lines args, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", tmp_.path()}, {"VANTLE_BASE_URL", ""}};
    for (auto& [name, value] : extra) env[name] = value;
    return RunVantle(args, env);
  }

  TempDir tmp_;
  // vh_ is built from tmp_, which only works because tmp_ is declared first and so is constructed
  // first.
  std::string vh_ = tmp_.Join("vh");
  // The secret is kept so the bundle's unpacked contents can be searched for it.
  std::string secret_ = TestAgentSecret("SecretSecretSecret123456");
};

TEST_F(DiagnoseEndToEndTest, NoUploadWritesAPrivateBundleAndSaysWhatItHolds) {
  VANTLE_REQUIRE_BINARY();
  WriteFileOrDie(tmp_.Join("extra.txt"), "hello");
  // Flags before and after the home's word order do not matter.
  CLIResult r =
      Vantle({"diagnose", "--no-upload", "--home", vh_, "--include-file", tmp_.Join("extra.txt")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Lines lines = SplitLines(r.out);
  // Nine lines: the header, five members, a blank line, the bundle line and the skip notice.
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0], "Diagnostics bundle contents:");
  // Names padded to the longest, "attachments/extra.txt".
  EXPECT_EQ(lines[1], "  logs/vantled.jsonl     25 B");
  EXPECT_EQ(lines[2], "  logs/vantled.out.log   0 B");
  EXPECT_EQ(lines[3], "  logs/vantled.err.log   19 B");
  EXPECT_EQ(lines[4], "  attachments/extra.txt  5 B");
  // The size of system.json depends on the host, so only the padding and the unit are checked.
  EXPECT_TRUE(lines[5].starts_with("  system.json            ")) << lines[5];
  EXPECT_TRUE(lines[5].ends_with(" B")) << lines[5];
  EXPECT_EQ(lines[6], "");
  // "Bundle: <home>/diagnostics/vantle-diagnose-YYYYMMDD-HHMMSS.tar.gz (<size> compressed)".
  const std::string prefix = "Bundle: " + vh_ + "/diagnostics/vantle-diagnose-";
  ASSERT_TRUE(lines[7].starts_with(prefix)) << lines[7];
  // The stamp is the 15 characters YYYYMMDD-HHMMSS that follow the prefix, with the dash at index
  // 8.
  const std::string stamp = lines[7].substr(prefix.size(), 15);
  EXPECT_EQ(stamp.find_first_not_of("0123456789-"), std::string::npos) << stamp;
  EXPECT_EQ(stamp.find('-'), 8u) << stamp;
  // The path starts after "Bundle: " (8 characters) and runs through the home-relative prefix, the
  // 15-character stamp and the 7 characters of ".tar.gz".
  const std::string bundle = lines[7].substr(8, prefix.size() - 8 + 15 + 7);
  ASSERT_TRUE(bundle.ends_with(".tar.gz")) << bundle;
  // The reported compressed size must agree with the size of the file actually on disk.
  EXPECT_EQ(lines[7].substr(8 + bundle.size()),
            " (" + humanBytes(ReadFileOrEmpty(bundle).size()) + " compressed)");
  EXPECT_EQ(lines[8], "Skipping upload (--no-upload).");
  // Both the bundle and the diagnostics directory are expected to be readable by the owner only.
  EXPECT_EQ(ModeOf(bundle), 0600u);
  EXPECT_EQ(ModeOf(vh_ + "/diagnostics"), 0700u);

  // tar lists the members in order, each a private file of 0/0; the store is
  // not there without --include-history.
  Lines listed = SplitLines(Tar({"-tzvf", bundle}));
  Lines names;
  for (const std::string& line : listed) {
    SCOPED_TRACE(line);
    // Every member is listed as owner-only read/write and owned by 0/0, whatever the uid of the
    // user who ran the test.
    EXPECT_TRUE(line.starts_with("-rw------- 0/0 ")) << line;
    // The member name is taken as the last space-separated field, which works because no member
    // name contains a space.
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, (Lines{"logs/vantled.jsonl", "logs/vantled.out.log", "logs/vantled.err.log",
                          "attachments/extra.txt", "system.json"}));
  // -O writes the member's contents to standard output instead of extracting it to disk.
  EXPECT_EQ(Tar({"-xzOf", bundle, "logs/vantled.err.log"}), "warning: something\n");

  const std::string system = Tar({"-xzOf", bundle, "system.json"});
  EXPECT_FALSE(system.ends_with("\n"));
  SortedJSON doc = ParseJSON(system);
  ASSERT_TRUE(doc.is_object()) << system;
  EXPECT_EQ(doc["os"], "linux");
  // The expected os and arch values match only a linux/amd64 host.
  EXPECT_EQ(doc["arch"], "amd64");
  EXPECT_EQ(doc["home"], vh_);
  EXPECT_EQ(doc["store_initialized"], true);
  EXPECT_EQ(doc["include_history"], false);
  EXPECT_EQ(doc["cli_version"], std::string(kProgramVersion));
  // Profiles are reported by handle and base URL only; the secret field does not appear.
  EXPECT_EQ(
      doc["profiles"],
      SortedJSON::parse(R"([{"handle":"acme.reviewer","base_url":"https://api.example.test"}])"));
  EXPECT_EQ(doc["profile_errors"], SortedJSON::array());
  // No secret anywhere in the unpacked bundle.
  const std::string everything = Tar({"-xzOf", bundle});
  EXPECT_NE(everything.find("daemon.start"), std::string::npos);
  EXPECT_EQ(everything.find(secret_), std::string::npos);
}

TEST_F(DiagnoseEndToEndTest, IncludeHistoryAndNoPromptWithoutInput) {
  VANTLE_REQUIRE_BINARY();
  // Standard input is empty: the end of input answers no.
  CLIResult r =
      Vantle({"diagnose", "--include-history", "--output", tmp_.Join("b.tgz"), "--home", vh_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nBundle: " + tmp_.Join("b.tgz") + " (" +
                              humanBytes(ReadFileOrEmpty(tmp_.Join("b.tgz")).size()) +
                              " compressed)\n\nSend this bundle to Vantle support? [y/N] "
                              "Not uploaded. Bundle kept at the path above.\n"))
      << r.out;
  // Because --output was given, no diagnostics directory is created under the home.
  EXPECT_FALSE(PathExists(vh_ + "/diagnostics"));
  Lines listed = SplitLines(Tar({"-tzf", tmp_.Join("b.tgz")}));
  // --include-history adds the store between the logs and system.json.
  EXPECT_EQ(listed, (Lines{"logs/vantled.jsonl", "logs/vantled.out.log", "logs/vantled.err.log",
                           "bus/history.sqlite", "system.json"}));
  EXPECT_EQ(Tar({"-xzOf", tmp_.Join("b.tgz"), "bus/history.sqlite"}), "SQLite format 3\n");
}

// Each refusal happens before any bundle is written: exit status 1, no standard output, exactly
// one error line, and no diagnostics directory.
TEST_F(DiagnoseEndToEndTest, RefusalsWriteNothing) {
  VANTLE_REQUIRE_BINARY();
  ASSERT_TRUE(MkdirAll(tmp_.Join("somedir"), 0700));
  struct Case {
    Lines args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--upload", "--no-upload"}, "--upload and --no-upload are mutually exclusive\n"},
      {{"now"}, "diagnose does not accept positional arguments\n"},
      {{"--include-file", tmp_.Join("somedir")}, "include-file must be a file, not a directory\n"},
      {{"--include-file", tmp_.Join("missing")},
       "read include-file: stat " + tmp_.Join("missing") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Lines args = {"diagnose", "--home", vh_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CLIResult r = Vantle(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(PathExists(vh_ + "/diagnostics"));
  }
  // A flag given without its value is rejected by the flag parser. find is used because the
  // parser's usage text is printed along with the message.
  CLIResult missingValue = Vantle({"diagnose", "--home", vh_, "--include-file"});
  EXPECT_EQ(missingValue.exitCode, 1);
  EXPECT_NE(missingValue.err.find("flag needs an argument: -include-file"), std::string::npos)
      << missingValue.err;
}

// runDiagnoseWith in this process against the fake's /api/diagnostics.
class DiagnoseUploadTest : public ::testing::Test {
 protected:
  struct Run {
    Status status;
    std::string out;
    std::string err;
  };
  // Every run gets --home and --output bundle_ prepended, so the bundle is always at a known path.
  // The environment is fixed and empty, the input string becomes standard input, and the
  // fake-backed client_ is used unless another client is passed in.
  Run Diagnose(Lines args, const std::string& input = "", const HTTPClient* client = nullptr) {
    std::ostringstream out, err;
    std::istringstream in(input);
    CommandEnv cli{out, err, Environment::Fixed({}), &in};
    Lines all = {"--home", vh_, "--output", bundle_};
    all.insert(all.end(), args.begin(), args.end());
    Status status = runDiagnoseWith(cli, all, clock_, client ? *client : client_);
    return {status, out.str(), err.str()};
  }
  // Sets the reply the fake gives to POST /api/diagnostics, including for later requests in the
  // same test.
  void SetReply(int status, std::string body) {
    fake_.SetReply("POST", "/api/diagnostics", {.Status = status, .Body = std::move(body)});
  }

  TempDir tmp_;
  std::string vh_ = tmp_.Join("vh");
  std::string bundle_ = tmp_.Join("bundle.tgz");
  SystemClock clock_;
  FakeLibrarySync fake_{FakeLibrarySync::Options{}};
  // client_ is built from fake_'s settings, so fake_ must be declared before it.
  HTTPClient client_{fake_.ClientSettings()};
};

TEST_F(DiagnoseUploadTest, UploadSendsTheBundleWithoutCredentials) {
  SetReply(201, R"({"id":"ref_123"})");
  // The trailing slash on the base URL still yields the path /api/diagnostics. --upload sends
  // without asking, so no prompt appears in the output.
  Run r = Diagnose({"--upload", "--base-url", fake_.BaseURL() + "/"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.out.ends_with("Uploaded. Reference ID: ref_123\n")) << r.out;
  EXPECT_EQ(r.out.find("[y/N]"), std::string::npos);

  std::vector<testing::RecordedSyncRequest> requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::RecordedSyncRequest& request = requests[0];
  EXPECT_EQ(request.Line(), "POST /api/diagnostics");
  EXPECT_EQ(request.Header("Content-Type"), "application/gzip");
  EXPECT_EQ(request.Header("User-Agent"), "vantle-cli/" + std::string(kProgramVersion));
  EXPECT_EQ(request.Header("X-Vantle-CLI-Version"), std::string(kProgramVersion));
  EXPECT_EQ(request.Header("X-Vantle-CLI-OS-Arch"), "linux/amd64");
  // An empty Authorization header means the request carries no credentials.
  EXPECT_EQ(request.Header("Authorization"), "");
  // The request body is the bundle file's exact bytes.
  EXPECT_EQ(request.Body, ReadFileOrEmpty(bundle_));
  EXPECT_FALSE(request.Body.empty());
}

TEST_F(DiagnoseUploadTest, TheReferenceIDIsShownWithItsControlsEscaped) {
  // The id's JSON-escaped control characters are shown as \x1b and \a escapes, so they cannot act
  // on the terminal.
  SetReply(201, R"({"id":"ref_1\u001b[2J\u001b]0;t\u0007"})");
  Run r = Diagnose({"--upload", "--base-url", fake_.BaseURL()});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.out.ends_with("Uploaded. Reference ID: ref_1\\x1b[2J\\x1b]0;t\\a\n")) << r.out;
}

TEST_F(DiagnoseUploadTest, PromptAnswersAndTheYesAlias) {
  SetReply(200, R"({"id":"ref_9"})");
  const std::string base = fake_.BaseURL();
  Run declined = Diagnose({"--base-url", base}, "\n");
  ASSERT_TRUE(declined.status);
  EXPECT_TRUE(
      declined.out.ends_with("\n\nSend this bundle to Vantle support? [y/N] "
                             "Not uploaded. Bundle kept at the path above.\n"))
      << declined.out;
  // " Y \n" is accepted because the answer is trimmed and compared without regard to case.
  Run agreed = Diagnose({"--base-url", base}, " Y \n");
  ASSERT_TRUE(agreed.status) << agreed.status.error().message();
  EXPECT_TRUE(agreed.out.ends_with("[y/N] Uploaded. Reference ID: ref_9\n")) << agreed.out;
  Run yes = Diagnose({"--yes", "--base-url", base});
  ASSERT_TRUE(yes.status);
  EXPECT_TRUE(yes.out.ends_with("\nUploaded. Reference ID: ref_9\n")) << yes.out;
  // --no-upload wins over --yes.
  Run skipped = Diagnose({"--yes", "--no-upload", "--base-url", base});
  ASSERT_TRUE(skipped.status);
  EXPECT_TRUE(skipped.out.ends_with("Skipping upload (--no-upload).\n")) << skipped.out;
  // Only the "agreed" and "--yes" runs reach the server, giving two requests.
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(DiagnoseUploadTest, ServerAnswersThatAreNotAReference) {
  const std::string base = fake_.BaseURL();
  struct Case {
    int status;
    std::string body;
    std::string err;
  };
  const std::vector<Case> cases = {
      {200, "{\"ok\":true}\n", "upload failed: invalid server response: {\"ok\":true}"},
      {200, R"({"id":""})", "upload failed: invalid server response: {\"id\":\"\"}"},
      {200, R"({"id":7})", "upload failed: invalid server response: {\"id\":7}"},
      {204, "", "upload failed: invalid server response: "},
      {500, "  boom  ", "upload failed: server returned 500: boom"},
      {413, std::string(9000, 'x'),
       "upload failed: server returned 413: " + std::string(8192, 'x')},
      // The server's text has its control characters escaped.
      {502, " \x1b[2J\x1b]0;t\x07 bad\ngateway\xc2\x9b ",
       "upload failed: server returned 502: \\x1b[2J\\x1b]0;t\\a bad\\ngateway\\u009b"},
      {200, "{\"ok\":1}\r\x1b[1A", "upload failed: invalid server response: {\"ok\":1}\\r\\x1b[1A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.substr(0, 60));
    SetReply(c.status, c.body);
    ::unlink(bundle_.c_str());
    Run r = Diagnose({"--upload", "--base-url", base});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.err);
    EXPECT_TRUE(PathExists(bundle_));
  }
}

TEST_F(DiagnoseUploadTest, OversizedBundleIsKeptAndNotSent) {
  // About 26 MiB that gzip cannot shrink.
  std::string noise(26 * 1024 * 1024 + 4096, '\0');
  // A fixed seed keeps the noise, and therefore the bundle size, the same from run to run.
  std::mt19937_64 random(54);
  for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
    uint64_t v = random();
    std::memcpy(noise.data() + i, &v, 8);
  }
  WriteFileOrDie(tmp_.Join("noise.bin"), noise);
  SetReply(200, R"({"id":"ref_123"})");
  Run r = Diagnose(
      {"--upload", "--include-file", tmp_.Join("noise.bin"), "--base-url", fake_.BaseURL()});
  ASSERT_FALSE(r.status);
  // The limit is checked before anything is sent; the bundle stays on disk and the fake records no
  // request.
  EXPECT_EQ(r.status.error().message(), "upload failed: bundle exceeds 26214400 bytes");
  EXPECT_GT(ReadFileOrEmpty(bundle_).size(), 26214400u);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(DiagnoseUploadTest, PlainHTTPGoesToLoopbackOnly) {
  // A name that resolves elsewhere is refused before anything is sent.
  NetworkSettings settings = fake_.ClientSettings();
  settings.Resolver = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"10.0.0.1"};
  };
  HTTPClient elsewhere(settings);
  Run r = Diagnose(
      {"--upload", "--base-url", "http://support.example.test:" + std::to_string(fake_.port())}, "",
      &elsewhere);
  ASSERT_FALSE(r.status);
  // The refusal can be recognised with Is(ErrNotLoopbackHost()) as well as by its text, and it
  // happens before any request reaches the fake.
  EXPECT_TRUE(r.status.error().Is(ErrNotLoopbackHost())) << r.status.error().message();
  EXPECT_EQ(r.status.error().message(),
            "upload failed: plain http is only allowed to loopback addresses");
  EXPECT_TRUE(PathExists(bundle_));
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace diagnose_command_test
}  // namespace vantle::cmd
