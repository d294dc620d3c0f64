#include "daemon/startup_temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/temp_file.h"
#include "cloud/claim_operation.h"
#include "cloud/cloud_metadata.h"
#include "cloud/notification_wait_operation.h"
#include "core/message_spool.h"
#include "session/session_records.h"

namespace vantle::bus {
namespace {

bool isPIDFileName(std::string_view name) { return name == "daemon.pid"; }

// The folders that folder names, each kEachFolder element expanded. A listing
// failure is recorded in sweep and that branch is passed by; a missing folder
// has no folders below it.
std::vector<std::string> expandFolder(const privateWriterFolder& folder,
                                      startupTempFileSweep& sweep) {
  std::vector<std::string> found = {folder.base};
  for (std::string_view element : folder.below) {
    std::vector<std::string> next;
    for (const std::string& parent : found) {
      if (element != kEachFolder) {
        next.push_back(JoinPath(parent, element));
        continue;
      }
      Result<std::pair<UniqueFd, std::vector<std::string>>> listed = ListDirectoryNoFollow(parent);
      if (!listed) {
        if (!sweep.failed) sweep.failed = listed.error();
        continue;
      }
      for (const std::string& name : listed->second) {
        if (name.starts_with(".")) continue;  // ".", ".." and hidden names
        struct stat st;
        if (::fstatat(listed->first.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          continue;
        }
        next.push_back(JoinPath(parent, name));
      }
    }
    found = std::move(next);
  }
  return found;
}

}  // namespace

std::vector<privateWriterFolder> daemonPrivateWriterFolders(const Paths& paths) {
  // The bus configuration, the owner capability and the secrets file are left
  // out: commands write them too, also while a daemon runs.
  return {
      {paths.Home, {}, isPIDFileName},
      {paths.OpsPending, {}, isCloudNotificationClaimOperationFileName},
      {pendingCloudNotificationWaitOperationDir(paths),
       {},
       isPendingCloudNotificationWaitOperationFileName},
      {paths.OpsDone, {}, isCloudNotificationClaimOperationFileName},
      {doneCloudNotificationWaitOperationDir(paths),
       {},
       isDoneCloudNotificationWaitOperationFileName},
      {paths.Spool, {kEachFolder}, isMessageSpoolFileName},
      {paths.Private, {kEachFolder}, isPrivateCloudMessageMetadataFileName},
      {paths.Private, {kEachFolder, "notifications"}, isPrivateCloudNotificationIndexFileName},
      {paths.Sessions, {}, isSessionRecordFileName},
      {paths.Capabilities, {kEachFolder, kEachFolder}, isSessionCapabilityFileName},
  };
}

startupTempFileSweep RemoveStartupTempFiles(const Paths& paths) {
  startupTempFileSweep sweep;
  for (const privateWriterFolder& folder : daemonPrivateWriterFolders(paths)) {
    for (const std::string& dir : expandFolder(folder, sweep)) {
      Result<int> gone = RemoveLeftoverTempFiles(dir, folder.ownsTarget);
      if (gone) {
        sweep.removed += *gone;
      } else if (!sweep.failed) {
        sweep.failed = gone.error();
      }
    }
  }
  return sweep;
}

}  // namespace vantle::bus
