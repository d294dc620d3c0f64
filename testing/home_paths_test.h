// A test with a fresh, private Vantle home and its resolved paths (nothing
// inside the home made yet).
#ifndef VANTLE_TESTING_HOME_PATHS_TEST_H_
#define VANTLE_TESTING_HOME_PATHS_TEST_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "home/paths.h"
#include "testing/temp_dir.h"

namespace vantle::testing {

class HomePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    Result<bus::Paths> paths = bus::ResolvePaths(home_);
    ASSERT_TRUE(paths) << paths.error().message();
    paths_ = *paths;
  }

  TempDir tmp_;
  std::string home_;
  bus::Paths paths_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_HOME_PATHS_TEST_H_
