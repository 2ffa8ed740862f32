/*
 * Exercises error values and contexts, which meet in the contexts' end reasons: those are errors
 * matched by identity, not by text. The error tests cover wrapping, formatting and the
 * early-return macro. The context tests end a context by cancel or deadline and watch what
 * follows: children, waiters, registered callbacks. Several race two threads on purpose and repeat
 * the race in a loop, so they check what must hold under either order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace korvo {
namespace {

// One static value is shared because is() compares identity: a wrapped copy of it matches, a new
// error with its text does not.
const Error& sentinel() {
  static const Error e = Error::make("sentinel");
  return e;
}

TEST(Error, WrapKeepsCauseReachable) {
  Error base = sentinel();
  Error mid = wrap("download: %w", base);
  Error top = errorf("step %d of %s: %w", 3, "install", mid);
  EXPECT_EQ(top.message(), "step 3 of install: download: sentinel");
  EXPECT_TRUE(is(top, sentinel()));
  EXPECT_FALSE(is(top, Error::make("sentinel")));  // same text, other value
  EXPECT_FALSE(is(Error(), sentinel()));
  EXPECT_TRUE(Error().ok());
}

TEST(Error, FormatVerbs) {
  EXPECT_EQ(strformat("%08x|%x|%v|%%|%s", 0x1fu, 255, true, "t"), "0000001f|ff|true|%|t");
  EXPECT_EQ(strformat("HRESULT 0x%08x", static_cast<uint32_t>(0x80004005u)), "HRESULT 0x80004005");
  // A verb without an argument prints a marker in its place instead of failing.
  EXPECT_EQ(strformat("%s and %s", "one"), "one and %!(MISSING)");
}

Result<int> half(int v) {
  if (v % 2 != 0) return Error::make("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // quarter(8) binds 4 to h and half(4) gives 2; quarter(6) binds 3 and the second call returns
  // "odd".
  ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

TEST(Error, ResultMacros) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  Context second = parent.withCancel();
  parent.cancel();
  EXPECT_TRUE(is(second.err(), canceledError()));
  // Cancelling the background context has no effect, so one caller cannot end what others derive
  // from it.
  Context bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
}

TEST(Context, DeadlineWakesWaiterAndStopsToken) {
  Context ctx = Context::background().withTimeout(std::chrono::milliseconds(50));
  std::atomic<bool> fired{false};
  OnCancel cb(ctx, [&] { fired = true; });
  Mutex mu;
  CondVar cv;
  auto start = Clock::now();
  MutexLock lock(&mu);
  // The predicate is never true, so only the context can end this wait.
  Error e = ctx.wait(&mu, &cv, [] { return false; });
  EXPECT_TRUE(is(e, deadlineExceededError()));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // The timer thread requests the stop shortly after the deadline.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives the callback up to 200 naps of 5 ms, about a second.
  EXPECT_TRUE(fired);
}

TEST(Context, CancelWakesWaiterFromAnotherThread) {
  Context ctx = Context::background().withCancel();
  Mutex mu;
  CondVar cv;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.cancel();
  });
  {
    MutexLock lock(&mu);
    EXPECT_TRUE(is(ctx.wait(&mu, &cv, [] { return false; }), canceledError()));
  }
  t.join();
  EXPECT_TRUE(is(Context::background().withTimeout(std::chrono::seconds(5)).sleepFor(std::chrono::milliseconds(1)), Error()) ==
              false);
}

TEST(Context, ShortDeadlinesNeverHangTheWaiter) {
  // The deadline may fire while the waiter is returning; both must finish.
  Mutex mu;
  CondVar cv;
  for (int i = 0; i < 300; ++i) {
    // Timeouts cycle through 0, 100, ... 600 microseconds, so the deadline falls before, at or
    // after the start of the wait.
    Context ctx = Context::background().withTimeout(std::chrono::microseconds(i % 7 * 100));
    MutexLock lock(&mu);
    EXPECT_TRUE(is(ctx.wait(&mu, &cv, [] { return false; }), deadlineExceededError()));
  }
}

TEST(Context, RemovingACallbackWaitsForItToFinish) {
  // A callback running on the cancelling thread must be finished before its
  // owner's destructor returns; the owner may free what the callback uses.
  for (int i = 0; i < 50; ++i) {
    Context ctx = Context::background().withCancel();
    std::atomic<int> state{0};
    auto owner = std::make_unique<OnCancel>(ctx, [&] {
      // 1 means running, 2 finished; the sleep between them widens the window for the race.
      state = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      state = 2;
    });
    std::thread canceller([&] { ctx.cancel(); });
    while (state == 0 && i % 2 == 0) std::this_thread::yield();
    // Even rounds get here with the callback already started; odd rounds race the removal against
    // the cancel. Afterwards 0 (never ran) and 2 (finished) are both right, but 1 would mean the
    // destructor returned too early.
    owner.reset();
    EXPECT_NE(state.load(), 1);
    canceller.join();
  }
}

TEST(Context, ChildOfExpiredParentReportsDeadline) {
  Context parent = Context::background().withTimeout(std::chrono::milliseconds(0));
  Context child = parent.withCancel();
  EXPECT_TRUE(is(child.err(), deadlineExceededError()));
  bool ranAtOnce = false;
  // The context has already ended, so the callback runs before the constructor returns.
  OnCancel cb(child, [&] { ranAtOnce = true; });
  EXPECT_TRUE(ranAtOnce);
}

}  // namespace
}  // namespace korvo
