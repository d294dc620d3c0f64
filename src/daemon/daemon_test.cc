/*
 * Checks the daemon record built by newDaemonRecord and the DaemonThread helper. The record's
 * defaults come from the process (effective UID, pid) and fixed values, and its tmux timings are
 * clamped into a range. Its parts are wired to one another's members by address, and handles taken
 * for background work keep the whole record alive. The tmux submit pause ends early with its
 * context. DaemonThread's wait returns once the body has finished and dropped its captures, except
 * when the body itself calls it.
 */
#include "daemon/daemon.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vantle::bus {
namespace daemon_test {

using namespace std::chrono_literals;

TEST(DaemonRecordTest, DefaultsAndNormalisedTimings) {
  // The variables are cleared first so values set in the test's environment cannot change the
  // defaults checked below.
  unsetenv("VANTLE_TMUX_SUBMIT_DELAY");
  unsetenv("VANTLE_TMUX_POLL_INTERVAL");
  std::shared_ptr<Daemon> d = newDaemonRecord(DaemonOptions{});
  EXPECT_EQ(d->version, "dev");
  EXPECT_EQ(d->expectedUID, geteuid());
  EXPECT_EQ(d->pid, getpid());
  EXPECT_EQ(d->sessions.submitDelay(), 750ms);
  EXPECT_EQ(d->sessions.pollInterval(), 1s);
  EXPECT_EQ(d->sessions.pollSlowInterval(), 5s);
  ASSERT_NE(d->sessions.tmuxShared(), nullptr);
  ASSERT_TRUE(d->peerCredentialFunc);

  DaemonOptions options;
  options.Version = "1.2.3";
  options.ExpectedUID = 4242;
  // Out-of-range timings are clamped rather than refused: the 8s submit delay comes back as 5s and
  // the 100ms poll interval as 250ms.
  options.TmuxSubmitDelay = 8s;
  options.TmuxPollInterval = 100ms;
  d = newDaemonRecord(std::move(options));
  EXPECT_EQ(d->version, "1.2.3");
  EXPECT_EQ(d->expectedUID, 4242u);
  EXPECT_EQ(d->sessions.submitDelay(), 5s);
  EXPECT_EQ(d->sessions.pollInterval(), 250ms);
}

TEST(DaemonRecordTest, TheRecordHandsEachPartItsCollaborators) {
  testing::TempDir tmp;
  DaemonOptions options;
  options.Paths = *ResolvePaths(tmp.Join("vantle"));
  std::shared_ptr<Daemon> d = newDaemonRecord(std::move(options));
  // Each part refers to the record's own members, compared by address, so they share one instance
  // of each collaborator instead of holding copies.
  EXPECT_EQ(&d->sessions.cloud(), &d->cloud);
  EXPECT_EQ(&d->cloud.sessions(), static_cast<CloudSessions*>(&d->sessions));
  EXPECT_EQ(&d->runtimes.sessions(), &d->sessions);
  EXPECT_EQ(&d->runtimes.cloud(), &d->cloud);
  EXPECT_EQ(&d->runtimes.profiles(), &d->profiles);
  EXPECT_EQ(&d->runtimes.messages(), &d->messages);
  EXPECT_EQ(&d->cloud.messages(), &d->messages);
  EXPECT_EQ(&d->sessions.messages(), &d->messages);

  // Background cloud and runtime work holds the record itself while it runs.
  EXPECT_EQ(d->runtimes.keepAlive().get(), static_cast<const void*>(d.get()));
  std::shared_ptr<const void> held = d->cloud.keepAlive();
  EXPECT_EQ(held.get(), static_cast<const void*>(d.get()));
  // The weak pointer watches the record: after d is dropped only the cloud handle keeps it alive,
  // and releasing that handle frees it.
  std::weak_ptr<Daemon> weak = d;
  d.reset();
  EXPECT_FALSE(weak.expired()) << "the handle keeps the record";
  held.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(DaemonRecordTest, SubmitSettleWaitsOrEndsWithTheContext) {
  DaemonOptions none;
  // A negative delay normalises to zero, so the settle wait below has nothing to sleep for.
  none.TmuxSubmitDelay = -1ns;
  std::shared_ptr<Daemon> d = newDaemonRecord(std::move(none));
  EXPECT_EQ(d->sessions.submitDelay(), 0s);
  EXPECT_TRUE(waitForTmuxSubmitSettle(d->sessions, Context::Background()));
  // Even with no delay, the wait still checks the context and reports cancellation instead of
  // returning success.
  auto [ended, cancel_ended] = WithCancel(Context::Background());
  cancel_ended();
  Status s = waitForTmuxSubmitSettle(d->sessions, ended);
  ASSERT_FALSE(s) << "no delay still reports an ended context";
  EXPECT_TRUE(s.error().Is(ErrContextCanceled()));

  DaemonOptions slow;
  slow.TmuxSubmitDelay = 5s;
  d = newDaemonRecord(std::move(slow));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may land before or after the wait starts; either way the 5s pause must end early
  // with ErrContextCanceled.
  std::thread canceller([c = cancel] { c(); });
  auto start = std::chrono::steady_clock::now();
  s = waitForTmuxSubmitSettle(d->sessions, ctx);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrContextCanceled()));
  // Finishing in under the full 5s shows the sleep was cut short, not merely followed by a context
  // check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the pause ends with the context";

  DaemonOptions short_delay;
  short_delay.TmuxSubmitDelay = 10ms;
  d = newDaemonRecord(std::move(short_delay));
  // A short delay on a context that never ends completes normally.
  EXPECT_TRUE(waitForTmuxSubmitSettle(d->sessions, Context::Background()));
}

// Close waits for a background thread's body, and for what the body held to be
// released, without joining the thread; the thread itself does not wait for
// itself.
TEST(DaemonThreadTest, WaitsForTheBodyUnlessCalledFromIt) {
  DaemonThread thread;
  thread.WaitUnlessSelf();  // nothing started: returns at once

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> selfWaited;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // held is moved into the closure, so its lifetime follows the body's captures; the body calls
  // WaitUnlessSelf on its own thread, which must return rather than wait on itself.
  ASSERT_TRUE(thread.Start([&thread, released, &selfWaited, held = std::move(held)] {
    thread.WaitUnlessSelf();
    selfWaited.set_value();
    released.wait();
  }));
  std::future<void> waitedOnSelf = selfWaited.get_future();
  // The bounded wait turns a self-deadlock into a test failure instead of a hang.
  ASSERT_EQ(waitedOnSelf.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // While the body blocks on released, its captured pointer is still alive.
  EXPECT_FALSE(watch.expired());
  release.set_value();
  // After release this wait returns only once the body's captures are destroyed, so the watched
  // pointer has expired without the thread being joined.
  thread.WaitUnlessSelf();
  EXPECT_TRUE(watch.expired());
}

}  // namespace daemon_test
}  // namespace vantle::bus
