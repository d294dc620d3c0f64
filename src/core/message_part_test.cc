/*
 * Checks the checkpointer lifecycle of MessagePart against store changes. No checkpointer starts
 * without a store, and installing another store stops the running one. Closing the store also
 * stops it, and the closed store, still installed, refuses a new checkpointer. The bus lock is
 * held throughout because each of these calls requires it.
 */
#include "core/message_part.h"

#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "core/diagnostics_part.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace message_part_test {

using ::vantle::testing::TempDir;

// A failed open is reported as a test failure but returns null instead of aborting, so the
// remaining checks still run.
std::unique_ptr<Store> OpenOrDie(const Paths& paths) {
  Result<std::unique_ptr<Store>> store = OpenStore(paths);
  if (!store) ADD_FAILURE() << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// The checkpointer runs with the installed store and is stopped before that
// store is closed or replaced.
TEST(MessagePartTest, CheckpointerStopsBeforeItsStoreCloses) {
  TempDir dir;
  Result<Paths> paths = ResolvePaths(dir.Join("home"));
  ASSERT_TRUE(paths) << paths.error().message();
  DiagnosticsPart diagnostics;
  MessagePart messages(diagnostics);
  MutexLock bus(messages.mu());

  EXPECT_TRUE(messages.startCheckpointer()) << "no store: nothing to start";
  EXPECT_EQ(messages.checkpointer(), nullptr);

  messages.setStore(OpenOrDie(*paths));
  ASSERT_TRUE(messages.startCheckpointer());
  ASSERT_NE(messages.checkpointer(), nullptr);
  messages.setStore(OpenOrDie(*paths));
  EXPECT_EQ(messages.checkpointer(), nullptr) << "stopped with the store it served";

  ASSERT_TRUE(messages.startCheckpointer());
  ASSERT_NE(messages.checkpointer(), nullptr);
  EXPECT_TRUE(messages.closeStore());
  EXPECT_EQ(messages.checkpointer(), nullptr);
  EXPECT_FALSE(messages.startCheckpointer()) << "the closed store cannot be checkpointed";
}

}  // namespace message_part_test
}  // namespace vantle::bus
