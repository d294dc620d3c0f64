// Pieces the session tests' homes share: the stand-in runtime on the user's
// PATH, the message store, and the text of a socket answer.
#ifndef VANTLE_TESTING_SESSION_FIXTURE_H_
#define VANTLE_TESTING_SESSION_FIXTURE_H_

#include <optional>
#include <string>

#include "core/message_part.h"
#include "home/paths.h"
#include "proto/protocol.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::testing {

// Makes home/.local/bin (0755) and logDir under tmp (home itself must exist;
// directories already there are kept) and writes a stand-in runtime of that
// kind at home/.local/bin/<name>, logging to tmp/logDir. Returns the
// stand-in's path; adds a test failure and returns "" when a directory cannot
// be made.
std::string MakeStandInHome(const TempDir& tmp, const std::string& logDir,
                            StandInRuntime kind = StandInRuntime::kReadsLines,
                            const std::string& name = "claude");

// Opens the message store of paths into messages under its lock; adds a test
// failure when it cannot be opened.
void AttachMessageStore(bus::MessagePart& messages, const bus::Paths& paths);

// A socket answer as one text: "CODE message", with " (retryable)" when it
// is; "" for no error.
std::string SocketErrorText(const std::optional<bus::SocketError>& error);

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_SESSION_FIXTURE_H_
