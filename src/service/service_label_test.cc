/*
 * Checks that launchdLabelForHome gives one label per directory however the path spells it, and
 * that the label has the prefix-dot-twelve-hex shape. It also checks that canonicalLaunchdHome
 * resolves the linked parent of a home not yet created, so the label is unchanged once the home
 * exists. RealPath gives the expected resolved form, following any link in the temporary
 * directory's own path too.
 */
#include "service/service_label.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/sha256.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace service_label_test {

using ::vantle::testing::TempDir;

// realpath as a string, "" when it fails; the buffer realpath allocates is freed here.
std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved != nullptr ? resolved : "";
  ::free(resolved);
  return out;
}

TEST(ServiceLabelTest, OneDirectoryGivesOneLabelWhateverPathNamesIt) {
  TempDir tmp;
  const std::string home = tmp.Join("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(home.c_str(), tmp.Join("link").c_str()), 0);

  // The label is the documented digest of the resolved path.
  const std::string want = std::string(kServiceLabelPrefix) + "." +
                           Sha256Hex(RealPath(home)).substr(0, 12);
  // The trailing slash, the link, the link with a slash, ".." through the link, and a doubled
  // slash with "." all clean or resolve to one directory.
  for (const std::string& path :
       {home, home + "/", tmp.Join("link"), tmp.Join("link/"), tmp.Join("link/../home"),
        tmp.path() + "//home/."}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(launchdLabelForHome(path), want);
  }
  // A missing sibling resolves through its parent to a different full path, so its digest differs.
  EXPECT_NE(launchdLabelForHome(tmp.Join("other")), want);
}

TEST(ServiceLabelTest, LabelIsThePrefixADotAndTwelveLowerCaseHexDigits) {
  TempDir tmp;
  // .vantle need not exist; the label is built from its canonical form through the resolved
  // parent.
  const std::string label = launchdLabelForHome(tmp.Join(".vantle"));
  const std::string prefix = std::string(kServiceLabelPrefix) + ".";
  ASSERT_TRUE(label.starts_with(prefix)) << label;
  const std::string digits = label.substr(prefix.size());
  EXPECT_EQ(digits.size(), 12u);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
}

TEST(ServiceLabelTest, MissingHomeUnderALinkedParentResolvesTheParent) {
  TempDir tmp;
  const std::string real = tmp.Join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), tmp.Join("link").c_str()), 0);

  const std::string missing = tmp.Join("link/new/home");
  // Only tmp/link resolves, so new/home is joined unchanged to the real directory.
  EXPECT_EQ(canonicalLaunchdHome(missing), RealPath(real) + "/new/home");
  // Cleaning drops "new/.." and the trailing slash before anything is resolved.
  EXPECT_EQ(canonicalLaunchdHome(tmp.Join("link/new/../new/home/")),
            RealPath(real) + "/new/home");
  const std::string before = launchdLabelForHome(missing);

  // Created later, the home keeps the label it had before it existed.
  ASSERT_EQ(::mkdir(tmp.Join("real/new").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("real/new/home").c_str(), 0700), 0);
  // The canonical path is the same before and after creation, because resolving the parent and
  // joining the rest gives what realpath now gives for the home.
  EXPECT_EQ(launchdLabelForHome(missing), before);
  EXPECT_EQ(launchdLabelForHome(tmp.Join("real/new/home")), before);
}

TEST(ServiceLabelTest, ExistingPathResolvesEveryLink) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("a/b").c_str(), 0700), 0);
  // A relative link target is resolved against the link's own directory.
  ASSERT_EQ(::symlink("a", tmp.Join("rel").c_str()), 0);
  EXPECT_EQ(canonicalLaunchdHome(tmp.Join("rel/b")), RealPath(tmp.Join("a/b")));
}

}  // namespace service_label_test
}  // namespace vantle::service
