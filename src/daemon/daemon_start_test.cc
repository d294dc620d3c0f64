/*
 * Exercises daemon start-up and shutdown against a temporary home: StartDaemon, Close,
 * prepareSocketPath, probeDaemonSocket and the same-file removal helpers, checked through the
 * files left on disk and the JSON lines in the home's log. The DaemonStartTest fixture resolves
 * paths under its own TempDir and makes the base directories, so a test can plant files before the
 * first start. ListenAt and OneShotResponder stand at the socket path as an earlier daemon would,
 * which drives the probe to each of its live, stale and unconfirmed outcomes. Tests that start a
 * daemon close it again, since a live daemon makes the next start in the same home fail.
 */
#include "cloud/claim_operation.h"
#include "daemon/daemon_start.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/private_file.h"
#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace daemon_start_test {

using namespace std::chrono_literals;
using vantle::testing::ReadFileOrEmpty;
using vantle::testing::TempDir;
using vantle::testing::WriteFileOrDie;

// A listening Unix socket bound at path, closed (file left behind) on demand.
UniqueFd ListenAt(const std::string& path) {
  // Value-initialised so the byte after the copied path stays zero; there is no length check here,
  // and callers pass paths_.Socket, whose size SetUp has already asserted.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Failure aborts instead of asserting because the helper returns a value; the backlog of 8 lets
  // a probe's connect succeed before anything accepts it.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  // Dropping the returned descriptor closes the listener but leaves the socket file in place,
  // which ClearsAStaleSocketAndItsPidFile relies on.
  return fd;
}

// Serves one connection on a listener: reads the request line, writes reply
// (when not empty) and closes. Gives up after 5 s without a client.
class OneShotResponder {
 public:
  // The listener is bound and listening in the initialiser, before the thread starts, so a
  // start-up that dials right after construction is queued rather than refused.
  OneShotResponder(const std::string& path, std::string reply)
      : listener_(ListenAt(path)), reply_(std::move(reply)) {
    thread_ = std::thread([this] { Run(); });
  }
  // Joining here keeps the thread from outliving listener_, reply_ and request_, which Run uses.
  ~OneShotResponder() {
    if (thread_.joinable()) thread_.join();
  }
  // The bytes the client sent, once the connection is over.
  std::string Request() {
    // The join comes first so request_ is read only after Run has stopped writing it; each of
    // Run's polls bounds the wait to 5000 ms.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Run() {
    pollfd p{listener_.get(), POLLIN, 0};
    // Anything but one ready descriptor, a timeout included, ends Run without a connection.
    if (::poll(&p, 1, 5000) != 1) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    char buf[256];
    // Reads until a newline arrives, so the reply is sent only after the whole request line, as a
    // real daemon would answer.
    while (request_.find('\n') == std::string::npos) {
      pollfd q{conn.get(), POLLIN, 0};
      if (::poll(&q, 1, 5000) != 1) return;
      // End of stream or a read error stops reading; the reply is still sent below.
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    // An empty reply sends nothing, so the client sees the connection close before a full line;
    // MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE.
    if (!reply_.empty()) (void)::send(conn.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
  }

  // Closing it leaves the socket file behind, which the probe test unlinks itself before the next
  // case.
  UniqueFd listener_;
  std::string reply_;
  // Written only by the responder thread and read only after the join in Request.
  std::string request_;
  std::thread thread_;
};

// Uses lstat, so a symbolic link reports itself rather than its target, which the link checks
// below rely on.
struct stat LstatOrDie(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  return st;
}

// A dangling symbolic link counts as existing, since lstat does not follow it.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Replaces path through a rename, so the file gets a new inode.
void ReplaceFile(const std::string& path, const std::string& bytes) {
  // The rename within one directory gives the path a new inode at once; an ASSERT failure here
  // returns only from this helper, not from the test.
  WriteFileOrDie(path + ".new", bytes);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

class DaemonStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh home named h inside its own TempDir.
    Result<Paths> p = ResolvePaths(tmp_.Join("h"));
    ASSERT_TRUE(p) << p.error().message();
    paths_ = *p;
    // The socket path plus its terminating zero byte must fit sun_path, the same bound unixAddress
    // enforces.
    ASSERT_LT(paths_.Socket.size(), 108u) << "socket path too long for sun_path";
    // Base directories exist before any start, so tests can put leftovers in Logs, Spool,
    // OpsPending and the other folders first.
    ASSERT_TRUE(EnsureBaseDirs(paths_));
  }

  DaemonOptions Options() const {
    DaemonOptions options;
    options.Paths = paths_;
    // A non-empty option means startupKestruneHome returns it at once, without reading the bus
    // configuration or the environment.
    options.KestruneHome = tmp_.Join("kestrune");
    return options;
  }

  // The default Background context never ends, so only Close takes these daemons down; the
  // run-context test passes its own.
  Result<std::shared_ptr<Daemon>> Start(const Context& run = Context::Background()) {
    return StartDaemon(run, Options());
  }

  TempDir tmp_;
  Paths paths_;
};

TEST_F(DaemonStartTest, StartsWithPrivateSocketAndPidFileAndCloseRemovesThem) {
  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_TRUE(d) << d.error().message();

  struct stat sock = LstatOrDie(paths_.Socket);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  // Masking with 07777 drops the file-type bits and keeps permission and special bits, so exactly
  // 0600 from the chmod is expected.
  EXPECT_EQ(sock.st_mode & 07777, 0600u);
  struct stat pid = LstatOrDie(paths_.PID);
  EXPECT_TRUE(S_ISREG(pid.st_mode));
  EXPECT_EQ(pid.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFileOrEmpty(paths_.PID), std::to_string(getpid()) + "\n");
  EXPECT_TRUE(Exists(paths_.OwnerCapability));
  EXPECT_EQ((*d)->pid, getpid());

  // A second daemon for the same home refuses to start beside the first and
  // leaves its files alone.
  Result<std::shared_ptr<Daemon>> second = Start();
  // The first daemon answers the health probe with ok true, so the probe reports live and the
  // second start fails before removing anything.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "daemon socket already exists: " + paths_.Socket);
  // Same inode, mode, size and modification time: the failed start neither replaced nor touched
  // either file.
  EXPECT_TRUE(sameFileUnchanged(LstatOrDie(paths_.Socket), sock));
  EXPECT_TRUE(sameFileUnchanged(LstatOrDie(paths_.PID), pid));

  Status closed = Close(**d);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_FALSE(Exists(paths_.Socket));
  EXPECT_FALSE(Exists(paths_.PID));
  // A second Close does not run again and returns the stored success.
  EXPECT_TRUE(Close(**d));
  // The record and its handles outlive Close.
  EXPECT_NE((*d)->messages.store(), nullptr);
  EXPECT_NE((*d)->diagnostics.logger(), nullptr);
  EXPECT_FALSE((*d)->listener.valid());

  // The start-up reconciliation was logged with its count.
  std::istringstream lines(ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl"));
  int repairs = 0;
  // Any malformed log line throws from parse and fails the test.
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line);
    if (j["msg"] != "bus.startup_repair") continue;
    ++repairs;
    EXPECT_EQ(j["level"], "info");
    // A fresh home has nothing to repair, so the single line reports zero actions.
    EXPECT_EQ(j["data"], nlohmann::json({{"actions", 0}}));
  }
  EXPECT_EQ(repairs, 1);
}

TEST_F(DaemonStartTest, StartUpSweepsTheLeftoverLinkOfAPendingOperation) {
  ClaimOperationSelector selector;
  selector.Operation = "ack";
  selector.Profile = "acme.worker";
  selector.LocalMessageID = "msg_" + std::string(28, 'a');
  selector.ClaimID = "clm_a";
  selector.NotificationID = "ntf_a";
  Result<ClaimOperationBegin> begun = BeginCloudNotificationClaimOperation(paths_, selector, "", Time{});
  ASSERT_TRUE(begun) << begun.error().message();
  const std::string file = paths_.OpsPending + "/" + begun->Operation.OpID + ".json";
  // A second hard link to the pending file under the temporary-name pattern, giving it a link
  // count of 2, as a crash in a create-only write would.
  const std::string leftover = paths_.OpsPending + "/." + begun->Operation.OpID + ".json.99.tmp";
  ASSERT_EQ(::link(file.c_str(), leftover.c_str()), 0);
  // A name that does not match the operation's file is not the sweep's to remove.
  const std::string stranger = paths_.OpsPending + "/.unrelated.tmp";
  WriteFileOrDie(stranger, "x");

  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(Exists(leftover));
  EXPECT_TRUE(Exists(stranger));
  // Once the leftover link is gone the file has one link again and the pending list, which refuses
  // a second link, reads it.
  EXPECT_EQ(LstatOrDie(file).st_nlink, 1u);
  Result<std::vector<CloudNotificationClaimOperation>> pending =
      ListPendingCloudNotificationClaimOperations(paths_);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->size(), 1u);
  EXPECT_TRUE(Close(**d));
}

// The "bus.startup_temp_files" lines of the home's log.
std::vector<nlohmann::json> StartupTempFileLines(const Paths& paths) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(ReadFileOrEmpty(paths.Logs + "/vantled.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a bad line parses to a discarded value, which is not an object and is
    // skipped.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "bus.startup_temp_files") out.push_back(j);
  }
  return out;
}

TEST_F(DaemonStartTest, StartUpRemovesTheTemporaryFilesOfInterruptedWrites) {
  const std::string opFile = "op_" + std::string(28, 'o') + ".json";
  const std::string msgFile = "msg_" + std::string(28, 'm') + ".json";
  const std::string sessionID = "sess_" + std::string(24, 's');
  const std::string capFile = "gen_" + std::string(20, 'g') + ".cap";
  const std::string indexFile = std::string(64, 'e') + ".json";
  const std::string waitDir = paths_.OpsPending + "/notification-wait";
  const std::string doneWaitDir = paths_.OpsDone + "/notification-wait";
  const std::string alphaSpool = paths_.Spool + "/team.alpha";
  const std::string workerSpool = paths_.Spool + "/acme.worker";
  const std::string alphaPrivate = paths_.Private + "/team.alpha";
  const std::string alphaIndex = alphaPrivate + "/notifications";
  const std::string alphaCaps = paths_.Capabilities + "/team.alpha";
  const std::string sessionCaps = alphaCaps + "/" + sessionID;
  for (const std::string& dir : {waitDir, doneWaitDir, alphaSpool, workerSpool, alphaPrivate,
                                 alphaIndex, alphaCaps, sessionCaps}) {
    // Folders for a profile, a session and the notification-wait journals, so there is a leftover
    // in each folder the sweep covers.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  }
  // What a kill in the middle of an atomic write leaves: one in each folder.
  const std::vector<std::string> leftovers = {
      paths_.OpsPending + "/." + opFile + ".2718281828.tmp",
      waitDir + "/.team.alpha.json.31415.tmp",
      alphaSpool + "/." + msgFile + ".1.tmp",
      workerSpool + "/." + msgFile + ".4294967295.tmp",
      paths_.OpsDone + "/." + opFile + ".11.tmp",
      doneWaitDir + "/." + opFile + ".12.tmp",
      alphaPrivate + "/." + msgFile + ".13.tmp",
      alphaIndex + "/." + indexFile + ".14.tmp",
      paths_.Sessions + "/." + sessionID + ".json.15.tmp",
      sessionCaps + "/." + capFile + ".16.tmp",
      paths_.Home + "/.daemon.pid.17.tmp",
  };
  // The partial JSON body does not matter: leftovers are picked by name and folder, not content.
  for (const std::string& path : leftovers) WriteFileOrDie(path, "{\"partial\":");
  // Names that only look like them, and files that belong there.
  const std::vector<std::string> kept = {
      paths_.OpsPending + "/." + opFile + ".tmp",
      paths_.OpsPending + "/." + opFile + ".12a.tmp",
      paths_.OpsPending + "/" + opFile + ".7.tmp",
      paths_.OpsPending + "/.unrelated.1.tmp",
      paths_.OpsPending + "/.notes.json.5.tmp",
      waitDir + "/.team.alpha.json.5.tmp.bak",
      alphaSpool + "/.notes.txt.3.tmp",
      alphaSpool + "/." + msgFile + ".3.tmp~",
      paths_.OpsDone + "/.notes.json.5.tmp",
      doneWaitDir + "/.team.alpha.json.5.tmp",
      alphaPrivate + "/." + opFile + ".5.tmp",
      alphaIndex + "/." + std::string(63, 'e') + ".json.5.tmp",
      alphaIndex + "/." + std::string(64, 'E') + ".json.5.tmp",
      paths_.Sessions + "/." + msgFile + ".5.tmp",
      sessionCaps + "/.notes.cap.5.tmp",
      // Files that commands write too, while a daemon runs.
      paths_.Capabilities + "/.owner.cap.5.tmp",
      paths_.Bus + "/.config.json.5.tmp",
  };
  // Each kept name differs from a leftover by one thing: no number, a non-digit, no leading dot,
  // an unknown base name, an extra suffix, an index name of the wrong length or case, a base name
  // foreign to its folder, or a folder that commands also write to.
  for (const std::string& path : kept) WriteFileOrDie(path, "keep");
  // A link under a temporary name, and a link in place of a profile's spool
  // folder: neither is followed, both stay with their targets.
  const std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  WriteFileOrDie(outside + "/target.json", "keep");
  WriteFileOrDie(outside + "/." + msgFile + ".8.tmp", "keep");
  const std::string tempLink = alphaSpool + "/." + msgFile + ".9.tmp";
  // A symbolic link under a temporary name; the test expects it still to be a link afterwards and
  // its target untouched.
  ASSERT_EQ(::symlink((outside + "/target.json").c_str(), tempLink.c_str()), 0);
  const std::string linkedSpool = paths_.Spool + "/acme.linked";
  // A link in place of a profile's spool folder; the file under the target that looks left over
  // must survive, so the sweep does not descend through it.
  ASSERT_EQ(::symlink(outside.c_str(), linkedSpool.c_str()), 0);
  // The same in the private and capability folders.
  const std::string indexLink = alphaIndex + "/." + indexFile + ".9.tmp";
  ASSERT_EQ(::symlink((outside + "/target.json").c_str(), indexLink.c_str()), 0);
  const std::string linkedPrivate = paths_.Private + "/acme.linked";
  ASSERT_EQ(::symlink(outside.c_str(), linkedPrivate.c_str()), 0);
  WriteFileOrDie(outside + "/." + capFile + ".8.tmp", "keep");
  const std::string linkedCaps = alphaCaps + "/sess_" + std::string(24, 'l');
  ASSERT_EQ(::symlink(outside.c_str(), linkedCaps.c_str()), 0);

  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_TRUE(d) << d.error().message();
  // The log count must equal the number of leftovers, so each removal is counted exactly once.
  for (const std::string& path : leftovers) EXPECT_FALSE(Exists(path)) << path;
  for (const std::string& path : kept) EXPECT_EQ(ReadFileOrEmpty(path), "keep") << path;
  for (const std::string& link : {tempLink, linkedSpool, indexLink, linkedPrivate, linkedCaps}) {
    EXPECT_TRUE(S_ISLNK(LstatOrDie(link).st_mode)) << link;
  }
  EXPECT_EQ(ReadFileOrEmpty(outside + "/target.json"), "keep");
  EXPECT_EQ(ReadFileOrEmpty(outside + "/." + msgFile + ".8.tmp"), "keep");
  EXPECT_EQ(ReadFileOrEmpty(outside + "/." + capFile + ".8.tmp"), "keep");
  std::vector<nlohmann::json> logged = StartupTempFileLines(paths_);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "info");
  EXPECT_EQ(logged[0]["data"], nlohmann::json({{"removed", leftovers.size()}}));

  // A second start beside the live daemon touches none of its files, not
  // even one that looks left over: it may be a write in progress.
  const std::string inFlight = alphaSpool + "/." + msgFile + ".5.tmp";
  WriteFileOrDie(inFlight, "{");
  // This start fails at the live probe, which comes before the sweep, so the in-flight file stays
  // and no second log line appears.
  ASSERT_FALSE(Start());
  EXPECT_TRUE(Exists(inFlight));
  EXPECT_EQ(StartupTempFileLines(paths_).size(), 1u);
  EXPECT_TRUE(Close(**d));

  // The next start removes it, and says so; a start with none logs zero.
  Result<std::shared_ptr<Daemon>> again = Start();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(Exists(inFlight));
  EXPECT_TRUE(Close(**again));
  Result<std::shared_ptr<Daemon>> third = Start();
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(Close(**third));
  logged = StartupTempFileLines(paths_);
  // One line per successful start in order: all the first leftovers, then 1 for the in-flight
  // file, then 0.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1]["data"], nlohmann::json({{"removed", 1}}));
  EXPECT_EQ(logged[2]["data"], nlohmann::json({{"removed", 0}}));
}

TEST_F(DaemonStartTest, RefusesARegularFileAtTheSocketPath) {
  // The S_ISSOCK check refuses a regular file before any probe, and the PID file is left as it was
  // too.
  WriteFileOrDie(paths_.Socket, "keep me");
  WriteFileOrDie(paths_.PID, "1\n");
  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "daemon socket path exists and is not a socket: " + paths_.Socket);
  EXPECT_EQ(ReadFileOrEmpty(paths_.Socket), "keep me");
  EXPECT_EQ(ReadFileOrEmpty(paths_.PID), "1\n");
}

TEST_F(DaemonStartTest, ProbeOutcomesStopOrAllowStartUp) {
  struct Case {
    std::string name;
    std::string reply;  // "" closes without answering
    std::string error;  // "" means start-up goes on
  };
  const std::string live = "daemon socket already exists: " + paths_.Socket;
  const std::string unconfirmed = "daemon socket exists but could not confirm it is stale: " + paths_.Socket;
  // Only a parsed answer with ok false is unconfirmed; ok true, unparsable text, a close before a
  // newline, and 5000 bytes without one all count as live.
  const Case cases[] = {
      {"ok false", R"({"id":"","ok":false,"error":{"code":"INTERNAL","message":"x","retryable":false}})" "\n",
       unconfirmed},
      {"ok true", R"({"id":"req_startupprobe","ok":true,"result":{}})" "\n", live},
      {"not json", "hello\n", live},
      {"closed without a line", "", live},
      {"no newline in 4096 bytes", std::string(5000, ' '), live},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh responder per case binds a real socket at the path, so lstat sees a socket and the
    // probe connects.
    OneShotResponder responder(paths_.Socket, c.reply);
    Result<std::shared_ptr<Daemon>> d = Start();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
    EXPECT_TRUE(Exists(paths_.Socket));
    // The file must go before the next case, since ListenAt cannot bind over an existing path.
    ASSERT_EQ(::unlink(paths_.Socket.c_str()), 0);
    // Whatever the reply, the probe sent exactly the one health request line.
    EXPECT_EQ(responder.Request(), "{\"id\":\"req_startupprobe\",\"op\":\"health\",\"params\":{}}\n");
  }
}

TEST_F(DaemonStartTest, AListenerThatNeverAnswersCountsAsLive) {
  // Never accepted, yet the connect succeeds through the backlog; no answer within the probe's
  // deadline means live.
  UniqueFd listener = ListenAt(paths_.Socket);
  EXPECT_EQ(probeDaemonSocket(paths_.Socket), socketProbeOutcome::live);
  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "daemon socket already exists: " + paths_.Socket);
}

TEST_F(DaemonStartTest, ClearsAStaleSocketAndItsPidFile) {
  // The discarded descriptor closes at once, so dialing the left-behind file is refused and the
  // probe reports stale.
  ListenAt(paths_.Socket);  // closed at once: the file stays, nobody listens
  WriteFileOrDie(paths_.PID, "999999\n");
  EXPECT_EQ(probeDaemonSocket(paths_.Socket), socketProbeOutcome::stale);
  struct stat before = LstatOrDie(paths_.Socket);

  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_TRUE(d) << d.error().message();
  // The stale socket was removed and a new one bound, so the inode differs from the recorded
  // status.
  EXPECT_FALSE(sameFileUnchanged(LstatOrDie(paths_.Socket), before));
  EXPECT_EQ(ReadFileOrEmpty(paths_.PID), std::to_string(getpid()) + "\n");
  EXPECT_TRUE(Close(**d));
}

TEST_F(DaemonStartTest, RewritesAPidFileLeftWithoutASocket) {
  // With no socket, prepareSocketPath returns at the missing socket and never looks at the PID
  // file; the atomic write then replaces it.
  WriteFileOrDie(paths_.PID, "12\n");
  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(ReadFileOrEmpty(paths_.PID), std::to_string(getpid()) + "\n");
  EXPECT_TRUE(Close(**d));
  EXPECT_FALSE(Exists(paths_.PID));
}

TEST_F(DaemonStartTest, CloseLeavesFilesThatSomeoneElseReplaced) {
  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_TRUE(d) << d.error().message();
  // Both files are replaced behind the daemon's back; Close sees they no longer match what
  // start-up recorded, leaves them and still succeeds.
  ReplaceFile(paths_.PID, "4242\n");
  ASSERT_EQ(::unlink(paths_.Socket.c_str()), 0);
  WriteFileOrDie(paths_.Socket, "not ours");

  EXPECT_TRUE(Close(**d));
  EXPECT_EQ(ReadFileOrEmpty(paths_.PID), "4242\n");
  EXPECT_EQ(ReadFileOrEmpty(paths_.Socket), "not ours");
}

TEST_F(DaemonStartTest, EveryCloseReturnsTheFirstResult) {
  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_TRUE(d) << d.error().message();
  // With a file where the home was, neither removal can even look.
  const std::string moved = tmp_.Join("moved");
  // With a regular file where the home directory was, lstat of the socket and PID paths fails with
  // ENOTDIR instead of ENOENT, so both removals report errors.
  ASSERT_EQ(::rename(paths_.Home.c_str(), moved.c_str()), 0);
  WriteFileOrDie(paths_.Home, "");

  Status first = Close(**d);
  ASSERT_FALSE(first);
  // The joined error lists the two failures in removal order, separated by a newline.
  EXPECT_EQ(first.error().message(), "lstat " + paths_.Socket + ": " + std::strerror(ENOTDIR) + "\n" +
                                         "lstat " + paths_.PID + ": " + std::strerror(ENOTDIR));
  Status again = Close(**d);
  ASSERT_FALSE(again);
  // The second call returns the error stored by the first run, not a fresh one.
  EXPECT_TRUE(again.error().Is(first.error()));
  EXPECT_EQ(again.error().message(), first.error().message());

  ASSERT_EQ(::unlink(paths_.Home.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), paths_.Home.c_str()), 0);
  // Restoring the home shows the failed removals really left the socket file in place.
  EXPECT_TRUE(Exists(paths_.Socket)) << "nothing was removed";
}

TEST_F(DaemonStartTest, EndOfTheRunContextClosesTheDaemon) {
  // Cancelling run ends the shutdown context derived from it, and the detached watcher thread then
  // calls Close.
  auto [run, cancel] = WithCancel(Context::Background());
  Result<std::shared_ptr<Daemon>> d = Start(run);
  ASSERT_TRUE(d) << d.error().message();
  cancel();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The close happens on another thread, so the test polls every 5 ms for up to 10 s for both
  // files to go.
  while ((Exists(paths_.Socket) || Exists(paths_.PID)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(Exists(paths_.Socket));
  EXPECT_FALSE(Exists(paths_.PID));
  EXPECT_TRUE((*d)->shutdownCtx.Done());
  // The command that ran the daemon closes it again and gets the same result.
  EXPECT_TRUE(Close(**d));
}

TEST_F(DaemonStartTest, ConcurrentClosesShareOneRun) {
  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_TRUE(d) << d.error().message();
  std::vector<std::thread> closers;
  std::atomic<int> ok{0};
  // Four threads race on Close; call_once runs the body once and makes the others wait and share
  // its success.
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      if (Close(**d)) ++ok;
    });
  }
  for (std::thread& t : closers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_FALSE(Exists(paths_.Socket));
}

TEST_F(DaemonStartTest, AFailedPidWriteRemovesTheSocket) {
  // A directory in the PID file's place makes the rename fail.
  ASSERT_EQ(::mkdir(paths_.PID.c_str(), 0700), 0);
  // A non-empty directory at the PID path makes the atomic write's rename fail after the socket is
  // already listening.
  WriteFileOrDie(paths_.PID + "/x", "");
  Result<std::shared_ptr<Daemon>> d = Start();
  ASSERT_FALSE(d);
  // The failure path closed the listener and unlinked the socket, but left the PID path, which it
  // did not write.
  EXPECT_FALSE(Exists(paths_.Socket));
  EXPECT_TRUE(Exists(paths_.PID + "/x"));
  // Nothing is left listening: the next start goes through.
  ASSERT_EQ(::unlink((paths_.PID + "/x").c_str()), 0);
  ASSERT_EQ(::rmdir(paths_.PID.c_str()), 0);
  // A clean second start shows nothing was left listening or bound at the socket path.
  Result<std::shared_ptr<Daemon>> again = Start();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(Close(**again));
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  // An unreadable directory yields an empty list.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// A home that is not the starting user's, or a link in the home's place, is
// refused before anything is made or changed in it: a daemon of another user
// (root) must not leave files the owner's daemon then cannot open.
TEST(DaemonStartHomeTest, RefusesAnotherUsersHomeBeforeMakingAnything) {
  struct Case {
    const char* name;
    // Cases needing a chown to another user are skipped unless the test runs as root.
    bool needs_root;  // handing a directory to another user needs root
    bool linked;
    std::string want;
  };
  const std::string refusal = "capability file unsafe: owner capability file parent directory ";
  const Case cases[] = {
      {"home of another user", true, false, refusal + "must be owned by the current user"},
      {"link in the home's place", false, true, refusal + "must not be a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir tmp;
    const std::string target = tmp.Join("target");
    ASSERT_EQ(::mkdir(target.c_str(), 0750), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
    if (c.needs_root) {
      // A user id offset from our own, so the home belongs to someone else.
      ASSERT_EQ(::chown(target.c_str(), ::geteuid() + 4242, ::getegid()), 0);
    }
    std::string home = target;
    if (c.linked) {
      home = tmp.Join("h");
      ASSERT_EQ(::symlink(target.c_str(), home.c_str()), 0);
    }
    // The target's status before start-up, compared afterwards to prove nothing changed its mode
    // or owner.
    const struct stat before = LstatOrDie(target);
    Result<Paths> paths = ResolvePaths(home);
    ASSERT_TRUE(paths);
    DaemonOptions options;
    options.Paths = *paths;
    options.KestruneHome = tmp.Join("kestrune");

    Result<std::shared_ptr<Daemon>> d = StartDaemon(Context::Background(), options);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.want);
    EXPECT_TRUE(d.error().Is(ErrCapabilityFileUnsafe()));
    // The refusal came before any file or directory was made in the foreign home.
    EXPECT_EQ(Entries(target), std::vector<std::string>{});
    const struct stat after = LstatOrDie(target);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

// A link in place of the log file, the logs directory, the spool directory or
// the database is refused with an error that names it, and whatever the link
// points at keeps its mode and content.
TEST_F(DaemonStartTest, RefusesLinksInsideTheHomeAndLeavesTheirTargetsAlone) {
  struct Case {
    const char* name;
    std::string link;
    bool directory;  // the target is a directory (else a file)
    std::string want;
  };
  const std::string logFile = paths_.Logs + "/vantled.jsonl";
  const Case cases[] = {
      {"log file", logFile, false, "log file must not be a symlink: " + logFile},
      {"logs directory", paths_.Logs, true, "directory must not be a symlink: " + paths_.Logs},
      {"spool directory", paths_.Spool, true, "directory must not be a symlink: " + paths_.Spool},
      {"history database", paths_.History, false,
       "vantle bus sqlite history must not be a symlink: " + paths_.History},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's position in the array names its target, keeping targets of different cases apart.
    const std::string target = tmp_.Join(std::string("target-") + std::to_string(&c - cases));
    if (c.directory) {
      // The real directory made by EnsureBaseDirs is removed so a link can take its place.
      ASSERT_EQ(::rmdir(c.link.c_str()), 0);
      ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    } else {
      ::unlink(c.link.c_str());  // a file an earlier case left
      WriteFileOrDie(target, "someone else's bytes\n", 0644);
    }
    ASSERT_EQ(::symlink(target.c_str(), c.link.c_str()), 0);
    const struct stat before = LstatOrDie(target);

    Result<std::shared_ptr<Daemon>> d = Start();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.want);
    // Each refusal comes before the socket is bound, so no socket file is left.
    EXPECT_FALSE(Exists(paths_.Socket));

    const struct stat after = LstatOrDie(target);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (c.directory) {
      EXPECT_EQ(Entries(target), std::vector<std::string>{});
    } else {
      EXPECT_EQ(ReadFileOrEmpty(target), "someone else's bytes\n");
      EXPECT_EQ(after.st_size, before.st_size);
    }
    // Put the home back for the next case.
    ASSERT_EQ(::unlink(c.link.c_str()), 0);
    // Remakes the directory the link replaced, so the next case starts from a normal home.
    ASSERT_TRUE(EnsureBaseDirs(paths_));
  }
}

TEST(SameFileTest, RemovesOnlyTheRecordedFile) {
  TempDir tmp;
  const std::string path = tmp.Join("f");
  WriteFileOrDie(path, "one");
  struct stat recorded = LstatOrDie(path);
  EXPECT_TRUE(sameFileUnchanged(LstatOrDie(path), recorded));

  // Nothing recorded: nothing removed.
  Result<bool> r = removeIfSameFileStatus(path, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // A replacement (new inode, other size) stays.
  ReplaceFile(path, "three");
  EXPECT_FALSE(sameFileUnchanged(LstatOrDie(path), recorded));
  r = removeIfSameFileStatus(path, recorded);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(Exists(path));

  // A changed mode alone is a change too.
  recorded = LstatOrDie(path);
  // Only the mode changes, yet the status no longer matches and the file stays.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  r = removeIfSameFileStatus(path, recorded);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  recorded = LstatOrDie(path);
  // A freshly recorded status matches, so the file is unlinked and true returned.
  r = removeIfSameFileStatus(path, recorded);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(Exists(path));

  // Gone already: not removed, no error.
  r = removeIfSameFileStatus(path, recorded);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(removeIfSameFile(path, recorded));

  // A status that cannot be read is an error.
  WriteFileOrDie(tmp.Join("file"), "");
  // A path through a regular file fails lstat with ENOTDIR, which is not the missing-file case and
  // so is an error.
  Status s = removeIfSameFile(tmp.Join("file") + "/x", recorded);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsErrno(ENOTDIR));
}

TEST(SameFileTest, ModificationTimeCountsToTheNanosecond) {
  TempDir tmp;
  const std::string path = tmp.Join("f");
  WriteFileOrDie(path, "x");
  // UTIME_OMIT leaves the access time alone; the modification time is set and then moved by a
  // single nanosecond.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  struct stat recorded = LstatOrDie(path);
  times[1].tv_nsec = 2;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_FALSE(sameFileUnchanged(LstatOrDie(path), recorded));
}

TEST(StaleDialErrorTest, KnowsRefusedAndMissingThroughWrapping) {
  EXPECT_TRUE(isKnownStaleSocketDialError(Error::Errno(ECONNREFUSED, "dial unix", "/s")));
  EXPECT_TRUE(isKnownStaleSocketDialError(Error::Wrap("outer", Error::Errno(ENOENT, "dial unix", "/s"))));
  EXPECT_FALSE(isKnownStaleSocketDialError(Error::Errno(ETIMEDOUT, "dial unix", "/s")));
  EXPECT_FALSE(isKnownStaleSocketDialError(Error::Errno(EAGAIN, "dial unix", "/s")));
  // Plain message text without an errno code is not recognised, however it reads.
  EXPECT_FALSE(isKnownStaleSocketDialError(Error("connection refused")));

  TempDir tmp;
  // Dialing a path that does not exist fails with ENOENT, so the probe reports stale.
  EXPECT_EQ(probeDaemonSocket(tmp.Join("missing.sock")), socketProbeOutcome::stale);
}

}  // namespace daemon_start_test
}  // namespace vantle::bus
