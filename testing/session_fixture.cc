#include "testing/session_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "store/store.h"
#include "testing/tmux_server.h"

namespace vantle::testing {

std::string MakeStandInHome(const TempDir& tmp, const std::string& logDir, StandInRuntime kind,
                            const std::string& name) {
  // The order matters because home/.local must exist before home/.local/bin can be made. EEXIST is
  // accepted, so a directory prepared earlier is kept.
  for (const std::string& dir : {std::string("home/.local"), std::string("home/.local/bin"), logDir}) {
    if (::mkdir(tmp.Join(dir).c_str(), 0700) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir " << dir;
      return "";
    }
  }
  // mkdir made bin 0700. It is widened to 0755 here with an explicit chmod, which the umask cannot
  // narrow.
  if (::chmod(tmp.Join("home/.local/bin").c_str(), 0755) != 0) {
    ADD_FAILURE() << "chmod home/.local/bin";
    return "";
  }
  const std::string standIn = tmp.Join("home/.local/bin/" + name);
  WriteStandInRuntime(standIn, tmp.Join(logDir), kind);
  return standIn;
}

void AttachMessageStore(bus::MessagePart& messages, const bus::Paths& paths) {
  Result<std::unique_ptr<bus::Store>> store = bus::OpenStore(paths);
  ASSERT_TRUE(store) << store.error().message();
  MutexLock bus(messages.mu());
  // The store is set while the part's own mutex is held.
  messages.setStore(std::move(*store));
}

std::string SocketErrorText(const std::optional<bus::SocketError>& error) {
  if (!error) return "";
  // For example, code X, message "y" and Retryable give "X y (retryable)".
  return error->Code + " " + error->Message + (error->Retryable ? " (retryable)" : "");
}

}  // namespace vantle::testing
