/*
 * Tests the secrets add and get commands in-process, through a fixture that builds a command
 * environment from in-memory streams and a fake clock. It also tests them through the built
 * executable with a piped standard input. The cases cover the exact JSON of the store and of add's
 * result, file and directory modes, trimming of trailing line ends from stdin, and the size limit.
 * They also cover validation errors that leave the home uncreated, rejected file contents, lenient
 * reading, concurrent adds under the lock file, and lock files that are symlinks or FIFOs.
 */
#include "cmd/secrets_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "testing/cli_process.h"
#include "cmd/usage.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace secrets_commands_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// 2026-01-02T03:04:05.678Z.
Time FixedTime() {
  using namespace std::chrono;
  // The time carries milliseconds, but the stored updated_at shows whole seconds only, so the
  // fraction is dropped when formatting.
  return time_point_cast<nanoseconds>(sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} +
                                      seconds{5} + milliseconds{678});
}

// Uses lstat so that a symlink reports its own mode. The mask removes the file-type bits and keeps
// the permission, setuid, setgid and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Also uses lstat, so a dangling symlink counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Holds the result of one command run: the error message, standard output, and whatever the flag
// set wrote to err.
struct Outcome {
  std::string error;  // empty on success
  std::string out;
  std::string flagOutput;
};

class SecretsCommandsTest : public ::testing::Test {
 protected:
  // The home is not created here. Tests that need it make it themselves, and the others check that
  // it stays absent.
  void SetUp() override {
    home_ = tmp_.Join("h");
    secrets_ = home_ + "/.secrets";
  }

  // Runs `vantle secrets ARGS` in-process with standard input `input`.
  Outcome Secrets(const std::vector<std::string>& args, const std::string& input = "") {
    std::ostringstream out, err;
    std::istringstream in(input);
    CommandEnv cli{out, err, Environment::Fixed({}), &in};
    Status status = Ok();
    // add is routed straight to runSecretsAdd so the fake clock stamps updated_at. Every other
    // word goes through runSecrets.
    if (!args.empty() && args[0] == "add") {
      status = runSecretsAdd(cli, std::vector<std::string>(args.begin() + 1, args.end()), clock_);
    } else {
      status = runSecrets(cli, args);
    }
    // A failed Status gives its message and success leaves error empty, so tests compare error
    // against "".
    return Outcome{status ? "" : status.error().message(), out.str(), err.str()};
  }

  // Adds name=value (positionally) and expects success.
  void Add(const std::string& name, const std::string& value) {
    // --home comes after the positionals, which the interspersed flag parsing accepts.
    Outcome r = Secrets({"add", name, value, "--home", home_});
    ASSERT_EQ(r.error, "") << name;
  }

  // The value `get` prints for name, without its final line feed.
  std::string Get(const std::string& name) {
    Outcome r = Secrets({"get", name, "--home", home_});
    EXPECT_EQ(r.error, "") << name;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    // Drops only the final line feed that get prints. Empty output is returned unchanged, and the
    // EXPECT above has already failed in that case.
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }

  TempDir tmp_;
  // Starts at FixedTime; tests move it forward with Advance to see updated_at change.
  FakeClock clock_{FixedTime()};
  std::string home_;
  std::string secrets_;
};

TEST_F(SecretsCommandsTest, AddWritesAPrivateFileAndGetPrintsTheValue) {
  // The stdin value "v\r\n" is trimmed to "v". add's result lists name, ok and path in that order,
  // with a two-space indent.
  Outcome added = Secrets({"add", "API_KEY", "--value-stdin", "--home", home_}, "v\r\n");
  ASSERT_EQ(added.error, "");
  EXPECT_EQ(added.out, "{\n"
                       "  \"name\": \"API_KEY\",\n"
                       "  \"ok\": true,\n"
                       "  \"path\": \"" + secrets_ + "\"\n"
                       "}\n");
  // The home did not exist before; add creates it 0700 and the store 0600.
  EXPECT_EQ(ModeOf(secrets_), 0600u);
  EXPECT_EQ(ModeOf(home_), 0700u);
  // The store lists version, then secrets, then updated_at, with a two-space indent and a final
  // line feed.
  EXPECT_EQ(ReadFileOrEmpty(secrets_), "{\n"
                                       "  \"version\": 1,\n"
                                       "  \"secrets\": {\n"
                                       "    \"API_KEY\": \"v\"\n"
                                       "  },\n"
                                       "  \"updated_at\": \"2026-01-02T03:04:05Z\"\n"
                                       "}\n");
  Outcome got = Secrets({"get", "API_KEY", "--home", home_});
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.out, "v\n");
}

TEST_F(SecretsCommandsTest, LaterAddsKeepOtherNamesAndReplaceTheirOwn) {
  Add("ZED", "first");
  // Each add restamps updated_at, so after two one-hour advances the file shows the time of the
  // third add, two hours after the fixed time.
  clock_.Advance(std::chrono::hours(1));
  // Flags may follow the positionals.
  ASSERT_EQ(Secrets({"add", "ALPHA", "--home", home_, "second"}).error, "");
  clock_.Advance(std::chrono::hours(1));
  Add("ZED", "replaced");

  EXPECT_EQ(Get("ALPHA"), "second");
  EXPECT_EQ(Get("ZED"), "replaced");
  // ALPHA comes before ZED in the file even though it was added later, because names are written
  // from a sorted map.
  EXPECT_EQ(ReadFileOrEmpty(secrets_), "{\n"
                                       "  \"version\": 1,\n"
                                       "  \"secrets\": {\n"
                                       "    \"ALPHA\": \"second\",\n"
                                       "    \"ZED\": \"replaced\"\n"
                                       "  },\n"
                                       "  \"updated_at\": \"2026-01-02T05:04:05Z\"\n"
                                       "}\n");
}

// Each case must fail with its exact message, print nothing and leave the home uncreated, because
// validation and usage errors are returned before paths are resolved or the lock is taken.
TEST_F(SecretsCommandsTest, UsageAndValidationErrorsTouchNothing) {
  // One byte over the limit.
  const std::string tooBig(kMaxSecretValueBytes + 1, 'x');
  const std::string invalidName = "invalid secret name: use env-var style names like OPENAI_API_KEY";
  const std::string tooLarge = "secret value exceeds 65536 bytes";
  struct Case {
    std::vector<std::string> args;  // --home is appended
    std::string input;
    std::string error;
  };
  // Inputs made only of CR and LF trim to nothing and fail as empty values. A 65536-byte value
  // plus a line feed is 65537 bytes read, which is rejected before trimming.
  const std::vector<Case> cases = {
      {{"add"}, "", "secrets add requires a name"},
      {{"add", "A", "b", "c"}, "", "secrets add accepts one name and one value"},
      {{"add", "1ABC", "v"}, "", invalidName},
      {{"add", "A-B", "v"}, "", invalidName},
      {{"add", "A.B", "v"}, "", invalidName},
      {{"add", "", "v"}, "", invalidName},
      {{"add", "A", "v", "--value-stdin"}, "w", "secrets add accepts either a positional value or --value-stdin, not both"},
      {{"add", "A"}, "", "secrets add requires a value or --value-stdin"},
      {{"add", "A", ""}, "", "secret value must not be empty"},
      {{"add", "A", "--value-stdin"}, "", "secret value must not be empty"},
      {{"add", "A", "--value-stdin"}, "\n", "secret value must not be empty"},
      {{"add", "A", "--value-stdin"}, "\r\n\n\r", "secret value must not be empty"},
      {{"add", "A", std::string("a\0b", 3)}, "", "secret value must not contain NUL bytes"},
      {{"add", "A", "--value-stdin"}, std::string("a\0b\n", 4), "secret value must not contain NUL bytes"},
      {{"add", "A", tooBig}, "", tooLarge},
      {{"add", "A", "--value-stdin"}, tooBig, tooLarge},
      // The size is checked before the line end is trimmed.
      {{"add", "A", "--value-stdin"}, std::string(kMaxSecretValueBytes, 'x') + "\n", tooLarge},
      {{"add", "A", "v", "--bogus"}, "", "flag provided but not defined: -bogus"},
      {{"get"}, "", "secrets get requires exactly one name"},
      {{"get", "A", "B"}, "", "secrets get requires exactly one name"},
      {{"get", "A-B"}, "", invalidName},
      {{"remove", "A"}, "", "unknown secrets command \"remove\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // --home goes last; flags may follow positionals.
    args.insert(args.end(), {"--home", home_});
    Outcome r = Secrets(args, c.input);
    EXPECT_EQ(r.error, c.error) << ::testing::PrintToString(c.args).substr(0, 80);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Exists(home_)) << "home was created for " << c.error;
  }
  // No subcommand word at all fails with the usage text itself.
  EXPECT_EQ(Secrets({}).error, cliUsage());
}

// 65536 bytes is exactly the limit and is accepted. Only CR and LF at the very end are stripped,
// so inner CR LF pairs and trailing spaces and tabs survive.
TEST_F(SecretsCommandsTest, StoresValuesAtTheSizeLimitAndTrimsOnlyTrailingLineEnds) {
  const std::string atLimit(kMaxSecretValueBytes, 'x');
  struct Case {
    std::string name;
    std::string input;  // from standard input
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"AT_LIMIT", atLimit, atLimit},
      {"LF", "v\n", "v"},
      {"CRLF_TWICE", "v\r\n\r\n", "v"},
      {"OTHER_SPACE", " v \t\n", " v \t"},
      {"INNER_LINES", "a\r\nb\n", "a\r\nb"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Secrets({"add", c.name, "--home", home_, "--value-stdin"}, c.input).error, "")
        << c.name;
  }
  // Positional values are never trimmed, so "v\r\n" is kept as given.
  Add("POSITIONAL_AT_LIMIT", atLimit);
  Add("POSITIONAL_KEPT", "v\r\n");
  for (const Case& c : cases) EXPECT_EQ(Get(c.name), c.stored) << c.name;
  EXPECT_EQ(Get("POSITIONAL_AT_LIMIT"), atLimit);
  EXPECT_EQ(Get("POSITIONAL_KEPT"), "v\r\n");
}

TEST_F(SecretsCommandsTest, GetPrintsRawValuesThatTheFileKeepsEscaped) {
  const std::string tricky = "line1\nline2 \"quoted\" <tag> & a\\b \xE2\x80\xA8 end";
  Add("TRICKY", tricky);
  Add("NOT_UTF8", "a\xFF" "b");
  EXPECT_EQ(Get("TRICKY"), tricky);
  EXPECT_EQ(Get("NOT_UTF8"), "a\xEF\xBF\xBD" "b");

  const std::string text = ReadFileOrEmpty(secrets_);
  EXPECT_NE(text.find(R"("line1\nline2 \"quoted\" \u003ctag\u003e \u0026 a\\b \u2028 end")"),
            std::string::npos)
      << text;
  // No raw < appears anywhere in the file, so the tag is present only in escaped form.
  EXPECT_EQ(text.find('<'), std::string::npos);
}

// get with no home fails as not found without creating the home, because a missing file reads as
// an empty store.
TEST_F(SecretsCommandsTest, GetOfAnAbsentName) {
  EXPECT_EQ(Secrets({"get", "NOPE", "--home", home_}).error, "secret \"NOPE\" not found");
  EXPECT_FALSE(Exists(home_));
  Add("OTHER", "v");
  Outcome r = Secrets({"get", "NOPE", "--home", home_});
  EXPECT_EQ(r.error, "secret \"NOPE\" not found");
  EXPECT_EQ(r.out, "");
}

// Each rejected file fails both add and get with the same message, and the file's bytes stay
// unchanged. A missing or null version, or any integer other than 1 in the signed 64-bit range, is
// unsupported. Integers outside that range, floats (even 1.0), strings, booleans, non-object
// roots, empty text, trailing content and non-string values are invalid.
TEST_F(SecretsCommandsTest, BadFilesFailBothCommandsAndStayUnchanged) {
  const std::string invalid = "invalid secrets file";
  const std::string unsupported = "unsupported secrets file version";
  struct Case {
    std::string contents;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"version":2,"secrets":{"A":"v"}})", unsupported},
      {R"({"secrets":{"A":"v"}})", unsupported},
      {R"({"version":null,"secrets":{"A":"v"}})", unsupported},
      {R"({"version":-1})", unsupported},
      {R"({"version":9223372036854775807})", unsupported},
      {R"({"version":9223372036854775808})", invalid},
      {R"({"version":-9223372036854775809})", invalid},
      {"not json", invalid},
      {"", invalid},
      {"[]", invalid},
      {"null", invalid},
      {R"({"version":1} {})", invalid},
      {R"({"version":"1"})", invalid},
      {R"({"version":1.5})", invalid},
      {R"({"version":1.0})", invalid},
      {R"({"version":true})", invalid},
      {R"({"version":1,"secrets":[]})", invalid},
      {R"({"version":1,"secrets":{"A":1}})", invalid},
      {R"({"version":1,"secrets":{"A":null}})", invalid},
      {R"({"version":1,"updated_at":5})", invalid},
  };
  // The home is made once up front so only the file's contents decide each outcome.
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  for (const Case& c : cases) {
    // Each case overwrites the store before both commands run.
    WriteFileOrDie(secrets_, c.contents, 0600);
    EXPECT_EQ(Secrets({"add", "A", "new", "--home", home_}).error, c.error) << c.contents;
    EXPECT_EQ(Secrets({"get", "A", "--home", home_}).error, c.error) << c.contents;
    EXPECT_EQ(ReadFileOrEmpty(secrets_), c.contents);
  }
}

TEST_F(SecretsCommandsTest, ReadsLenientlyAndRewritesInItsOwnForm) {
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  WriteFileOrDie(secrets_, R"({"extra":{"x":[1]},"secrets":null,"updated_at":null,"version":1})",
                 0644);
  EXPECT_EQ(Secrets({"get", "A", "--home", home_}).error, "secret \"A\" not found");
  WriteFileOrDie(secrets_,
                 R"({"version":1,"secrets":{"OLD":"a\u003cb"},"updated_at":"2020-01-01T00:00:00Z","x":2})",
                 0644);
  EXPECT_EQ(Get("OLD"), "a<b");
  Add("NEW", "n");
  EXPECT_EQ(ModeOf(secrets_), 0600u);
  EXPECT_EQ(ReadFileOrEmpty(secrets_), "{\n"
                                       "  \"version\": 1,\n"
                                       "  \"secrets\": {\n"
                                       "    \"NEW\": \"n\",\n"
                                       "    \"OLD\": \"a\\u003cb\"\n"
                                       "  },\n"
                                       "  \"updated_at\": \"2026-01-02T03:04:05Z\"\n"
                                       "}\n");
}

// Eight threads each add 12 distinct names through the in-process command. The lock serialises
// each read-modify-write, so all 96 names must end up in the file with their values.
TEST_F(SecretsCommandsTest, ConcurrentAddsLoseNoSecret) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12;
  // "T<thread>_<index>".
  auto nameOf = [](int t, int i) {
    std::string name = "T";
    name += std::to_string(t);
    name += '_';
    name += std::to_string(i);
    return name;
  };
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A thread stops at its first error, which is kept for the checks after join.
      for (int i = 0; i < kPerThread && errors[t].empty(); ++i) {
        const std::string name = nameOf(t, i);
        std::ostringstream out, err;
        std::istringstream in;
        CommandEnv cli{out, err, Environment::Fixed({}), &in};
        Status s = runSecretsAdd(cli, {name, "value-" + name, "--home", home_});
        if (!s) errors[t] = s.error().message();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");

  // Parses without exceptions, so text that fails to parse yields a discarded value and fails the
  // is_object check.
  SortedJSON doc = SortedJSON::parse(ReadFileOrEmpty(secrets_), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["secrets"].size(), static_cast<size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string name = nameOf(t, i);
      EXPECT_EQ(doc["secrets"].value(name, ""), "value-" + name);
    }
  }
  // The lock file is created with mode 0600 and left in place after the adds.
  EXPECT_EQ(ModeOf(home_ + "/.secrets.lock"), 0600u);
}

// The first add creates the lock file, which is then replaced by a symlink to a path that must not
// be created, and later by a FIFO. Both later adds fail, and the store stays unchanged. The lock
// is opened with O_NONBLOCK, so opening the FIFO does not wait for a writer.
TEST_F(SecretsCommandsTest, RefusesALockFileThatIsNotAPlainFile) {
  Add("A", "v");
  const std::string before = ReadFileOrEmpty(secrets_);
  const std::string lock = home_ + "/.secrets.lock";
  const std::string target = tmp_.Join("elsewhere");
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
  EXPECT_EQ(Secrets({"add", "B", "v", "--home", home_}).error,
            "secrets lock file must not be a symlink");
  EXPECT_FALSE(Exists(target));

  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(Secrets({"add", "B", "v", "--home", home_}).error,
            "secrets lock file must be a regular file");
  EXPECT_EQ(ReadFileOrEmpty(secrets_), before);
}

// Runs the built executable with input on a pipe as its standard input.
testing::CLIResult RunVantleWithInput(const std::vector<std::string>& args, const std::string& input) {
  // Makes three close-on-exec pipes. dup2 onto descriptors 0, 1 and 2 clears close-on-exec on the
  // copies, so only those three pipe ends survive in the child.
  testing::CLIResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  std::string binary = testing::VantleBinary();
  std::vector<std::string> argvStore = {binary};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = testing::ChildEnvironment({});
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent then closes its copies of the child's ends. Reading stdout and stderr then reaches
  // end of file once the child exits, and the child sees end of input once inPipe[1] is closed.
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "could not start " << binary;
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }
  // The input is far below a pipe's capacity: written whole before reading.
  EXPECT_EQ(::write(inPipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(inPipe[1]);
  // Reads stdout and stderr together with poll so that neither pipe fills up and blocks the child.
  // A read of 0 or an error closes that side, and the loop ends when both are closed or when poll
  // fails.
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // exitCode is set only for a normal exit. A child ended by a signal leaves exitCode as CLIResult
  // initialises it.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// The real executable trims "\r\n" from piped stdin just as the in-process command does. A lone
// line feed fails with exit status 1 and the message plus a line feed on stderr.
TEST_F(SecretsCommandsTest, ExecutableReadsAPipedValue) {
  VANTLE_REQUIRE_BINARY();
  testing::CLIResult added =
      RunVantleWithInput({"secrets", "add", "API_KEY", "--value-stdin", "--home", home_}, "v\r\n");
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(added.err, "");
  EXPECT_EQ(added.out, "{\n"
                       "  \"name\": \"API_KEY\",\n"
                       "  \"ok\": true,\n"
                       "  \"path\": \"" + secrets_ + "\"\n"
                       "}\n");
  EXPECT_EQ(ModeOf(secrets_), 0600u);

  testing::CLIResult got = testing::RunVantle({"secrets", "get", "API_KEY", "--home", home_});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.out, "v\n");

  testing::CLIResult empty =
      RunVantleWithInput({"secrets", "add", "B", "--value-stdin", "--home", home_}, "\n");
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_EQ(empty.err, "secret value must not be empty\n");
}

}  // namespace secrets_commands_test
}  // namespace vantle::cmd
