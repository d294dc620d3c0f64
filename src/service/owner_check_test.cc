/*
 * Tests the owner check on built status records, including a null one, and on real files, handing
 * one to another user only when running as root.
 */
#include "service/owner_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/other_user.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace owner_check_test {

using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

TEST(ValidateOwnerIsCurrentUserTest, OwnerOfTheStatusDecides) {
  struct stat mine {};
  mine.st_uid = ::geteuid();
  struct stat other {};
  // One above the effective uid, so the owner differs from it.
  other.st_uid = ::geteuid() + 1;
  EXPECT_TRUE(validateOwnerIsCurrentUser(&mine));
  Status refused = validateOwnerIsCurrentUser(&other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "owner mismatch");
  Status unknown = validateOwnerIsCurrentUser(nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "could not inspect file owner");
}

TEST(ValidateOwnerIsCurrentUserTest, FilesOnDisk) {
  TempDir tmp;
  const std::string own = tmp.Join("own");
  WriteFileOrDie(own, "x");
  struct stat st;
  // lstat, so the entry itself is judged and not a link target.
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(validateOwnerIsCurrentUser(&st));

  // Only root may chown a file to another user, so the foreign half is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  const std::string foreign = tmp.Join("foreign");
  WriteFileOrDie(foreign, "x");
  // The file now belongs to the test's other user, so its status must be refused as an owner
  // mismatch.
  ASSERT_EQ(::chown(foreign.c_str(), testing::kOtherUID, testing::kOtherGID), 0);
  ASSERT_EQ(::lstat(foreign.c_str(), &st), 0);
  Status refused = validateOwnerIsCurrentUser(&st);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "owner mismatch");
}

}  // namespace owner_check_test
}  // namespace vantle::service
