/*
 * Builds RuntimeParts. The constructor resolves a Vantle home under tmp and creates its base
 * directories. It then attaches the message store, gives diagnostics a structured logger, loads
 * the reviewer profile, ties runtimes' and cloud's background work to keepAlive, and writes an
 * executable script at tmp/opt/claude. Helpers then make runtime records, script tmux, and read or
 * write store rows under the message part's lock. The destructor stops the runtimes, then waits
 * until keepAlive has one owner again.
 */
#include "testing/runtime_parts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "home/profiles.h"
#include "runtime/runtime_waits.h"
#include "runtime/transient_runtime_launch.h"
#include "runtime/transient_runtimes.h"
#include "store/store.h"
#include "testing/cli_process.h"
#include "testing/session_fixture.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;

bus::Paths homePaths(const TempDir& tmp) {
  Result<bus::Paths> paths = bus::ResolvePaths(tmp.Join("vantle"));
  EXPECT_TRUE(paths) << paths.error().message();
  // A failed resolve fails the test but returns default Paths, so construction goes on.
  return paths.value_or(bus::Paths{});
}

}  // namespace

RuntimeParts::RuntimeParts(RuntimePartsOptions options) : options_(std::move(options)) {
  paths = homePaths(tmp);
  EXPECT_EQ(::mkdir(paths.Home.c_str(), 0700), 0);
  EXPECT_TRUE(bus::EnsureBaseDirs(paths));
  AttachMessageStore(messages, paths);
  Result<std::unique_ptr<bus::structuredLogger>> logger =
      bus::newStructuredLogger(&log, &clock, paths);
  EXPECT_TRUE(logger);
  // A logger that fails to build leaves diagnostics without one; the EXPECT above has already
  // recorded the failure.
  if (logger) diagnostics.setLogger(std::move(*logger));
  {
    // The profile map is written under the profile part's writer lock, so the parts reading it see
    // kProfile loaded.
    WriterMutexLock lock(profiles.mu());
    profiles.mutableState().AgentProfiles[kProfile] =
        bus::AgentProfile{.Handle = kProfile, .BaseURL = "http://127.0.0.1:9"};
  }
  // Each background task gets a copy of keepAlive through this callback, so a use_count above 1
  // means some task still holds it.
  runtimes.setKeepAlive([this] { return std::shared_ptr<const void>(keepAlive); });
  cloud.setKeepAlive([this] { return std::shared_ptr<const void>(keepAlive); });
  // A runtime gets 2 s to start, settling does not wait, error and idle pauses are 100 ms and 20
  // ms, and polling runs every 30 ms, or 60 ms when slow.
  runtimes.setTimings({.startWait = 2s,
                       .settle = {.maxWait = 0s},
                       .errorPause = 100ms,
                       .idlePause = 20ms,
                       .pollInterval = 30ms,
                       .pollSlowInterval = 60ms});
  EXPECT_EQ(::mkdir(tmp.Join("opt").c_str(), 0755), 0);
  // The script sleeps 30 s and exits; Runtime points every record path at this file.
  WriteFileOrDie(tmp.Join("opt/claude"), "#!/bin/sh\nexec sleep 30\n", 0755);
}

RuntimeParts::~RuntimeParts() {
  // Runtimes are stopped first so their background tasks can end before BackgroundDone waits on
  // keepAlive.
  bus::stopAllTransientRuntimes(runtimes);
  EXPECT_TRUE(BackgroundDone()) << "a background task outlived the test";
}

std::shared_ptr<bus::TransientRuntime> RuntimeParts::Runtime(const std::string& role,
                                                             const std::string& runID,
                                                             const std::string& shimPath) {
  auto runtime = std::make_shared<bus::TransientRuntime>();
  runtime->record = SampleTransientRuntimeRecord(runID);
  runtime->record.Role = role;
  runtime->record.RuntimeCommandPath = tmp.Join("opt/claude");
  runtime->record.RuntimePath = tmp.Join("opt/claude");
  runtime->record.VantleCommandPath = shimPath;
  runtime->expectedNames = {"claude"};
  return runtime;
}

void RuntimeParts::ScriptHealthyPane() {
  tmux->paneCurrentCommand = [](const Context&, const std::string&) -> Result<std::string> {
    return std::string("claude");
  };
  tmux->sendLiteral = [](const Context&, const std::string&, const std::string&) -> Status {
    return Ok();
  };
  tmux->sendEnter = [](const Context&, const std::string&) -> Status { return Ok(); };
}

void RuntimeParts::Insert(MessageRow row) {
  // Only fields still equal to MessageRow's defaults ("acme.worker", "worker") become kProfile and
  // kBot; a test that sets one of those same values explicitly also gets it replaced.
  if (row.profile == MessageRow{}.profile) row.profile = kProfile;
  if (row.bot == MessageRow{}.bot) row.bot = kBot;
  // The row is written under the message part's mutex, the same one StoredRows takes.
  MutexLock bus(messages.mu());
  InsertMessageRow(messages.store()->db(), row);
}

int64_t RuntimeParts::StoredRows(const std::string& runID) {
  MutexLock bus(messages.mu());
  Result<Statement> st =
      messages.store()->db().Prepare("SELECT COUNT(*) FROM transient_runtimes WHERE run_id = ?");
  EXPECT_TRUE(st && st->BindText(1, runID));
  // -1 marks a failed prepare, distinct from the 0 of a missing run id.
  if (!st) return -1;
  Result<bool> row = st->Step();
  EXPECT_TRUE(row && *row);
  return st->ColumnInt64(0);
}

bool RuntimeParts::BackgroundDone() {
  // Returns WaitUntil's answer for the condition that only this object's own keepAlive reference
  // remains.
  return WaitUntil([&] { return keepAlive.use_count() == 1; });
}

}  // namespace vantle::testing
