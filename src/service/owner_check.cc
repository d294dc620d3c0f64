/*
 * Compares a file status's owner uid with the effective uid; null status fails separately.
 */
#include "service/owner_check.h"

#include <unistd.h>

namespace vantle::service {

Status validateOwnerIsCurrentUser(const struct stat* info) {
  if (info == nullptr) return Fail("could not inspect file owner");
  if (info->st_uid != ::geteuid()) return Fail("owner mismatch");
  return Ok();
}

}  // namespace vantle::service
