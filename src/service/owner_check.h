// Whether a file belongs to the user this process runs as: the ownership test
// of the maintenance commands, which repair only what is the user's own.
#ifndef VANTLE_SERVICE_OWNER_CHECK_H_
#define VANTLE_SERVICE_OWNER_CHECK_H_

#include <sys/stat.h>

#include "base/error.h"

namespace vantle::service {

// Succeeds when info (the file's status, from stat or lstat) names the
// process's effective user as owner; "owner mismatch" otherwise, and "could
// not inspect file owner" when info is null (no status, so no owner, to look at).
Status validateOwnerIsCurrentUser(const struct stat* info);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_OWNER_CHECK_H_
