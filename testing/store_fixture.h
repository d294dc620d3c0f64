// A fixture with a message store opened on a fresh home, for tests of the
// store's own operations.
#ifndef VANTLE_TESTING_STORE_FIXTURE_H_
#define VANTLE_TESTING_STORE_FIXTURE_H_

#include <memory>

#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace vantle::testing {

class StoreFixture : public ::testing::Test {
 public:
  bus::Store& store() { return *store_; }
  Database& db() { return store_->db(); }

 protected:
  void SetUp() override {
    Result<bus::Paths> paths = bus::ResolvePaths(dir_.Join("home"));
    ASSERT_TRUE(paths) << paths.error().message();
    paths_ = *paths;
    Result<std::unique_ptr<bus::Store>> store = bus::OpenStore(paths_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }

  TempDir dir_;
  bus::Paths paths_;
  std::unique_ptr<bus::Store> store_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_STORE_FIXTURE_H_
