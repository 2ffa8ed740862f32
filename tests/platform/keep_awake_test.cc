/*
 * Drives KeepAwake through repeated requests and releases. On Windows the tests look at the
 * returned results and at holderPid(), which stays 0 there. Elsewhere a command stands behind the
 * request, so they follow that process from set(true) until set(false) or the destructor ends it.
 */
#include <gtest/gtest.h>

#include "platform/keep_awake.h"
#include "test_util.h"

namespace korvo {
namespace {

using testing::eventually;
using testing::helperPath;

#ifdef _WIN32

TEST(KeepAwake, RequestAndReleaseOnItsOwnThread) {
  KeepAwake keeper;
  EXPECT_TRUE(keeper.set(true).ok());
  EXPECT_TRUE(keeper.set(true).ok());
  EXPECT_TRUE(keeper.set(false).ok());
  EXPECT_TRUE(keeper.set(true).ok());
  EXPECT_EQ(keeper.holderPid(), 0);
}  // released by the destructor, which also ends the thread

#else

TEST(KeepAwake, HoldsOneHolderWhileWanted) {
  // Declared outside the inner block so that the process can still be looked up after the
  // destructor of keeper has run.
  int64_t pid = 0;
  {
    KeepAwake keeper({helperPath(), "sleep"});
    EXPECT_EQ(keeper.holderPid(), 0);
    ASSERT_TRUE(keeper.set(true).ok());
    pid = keeper.holderPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(keeper.set(true).ok());
    EXPECT_EQ(keeper.holderPid(), pid);  // idempotent: still the same holder
    ASSERT_TRUE(keeper.set(false).ok());
    EXPECT_EQ(keeper.holderPid(), 0);
    EXPECT_FALSE(processRunning(pid));
    ASSERT_TRUE(keeper.set(false).ok());

    ASSERT_TRUE(keeper.set(true).ok());
    pid = keeper.holderPid();
    ASSERT_GT(pid, 0);
  }
  EXPECT_FALSE(processRunning(pid));  // released with its owner
}

TEST(KeepAwake, MissingInhibitorIsNothingToDo) {
  KeepAwake keeper({"korvo-no-such-inhibitor", "--what=sleep"});
  EXPECT_TRUE(keeper.set(true).ok());
  EXPECT_EQ(keeper.holderPid(), 0);
  EXPECT_TRUE(keeper.set(false).ok());
}

TEST(KeepAwake, HolderThatEndsIsReportedAndNotRestartedAtOnce) {
  KeepAwake keeper({helperPath(), "print-exit", "1"});
  ASSERT_TRUE(keeper.set(true).ok());
  // Waiting for pid 0 first makes sure the next set(true) meets an ended holder; with a live one
  // it would just succeed and report nothing.
  ASSERT_TRUE(eventually([&] { return keeper.holderPid() == 0; }));
  Error err = keeper.set(true);
  EXPECT_EQ(err.message(), "keep-awake holder ended: exit status 1");
  EXPECT_EQ(keeper.holderPid(), 0);
  EXPECT_TRUE(keeper.set(true).ok());  // reported once; the next try waits for the interval
}

#endif

}  // namespace
}  // namespace korvo
