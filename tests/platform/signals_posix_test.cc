// The shutdown watcher on POSIX: a signal wakes it, the end of its context
// wakes it, and it sleeps in between. Each case runs in a forked copy, since
// the handlers are installed for the whole process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "platform/signals.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// Voluntary context switches of the calling thread so far.
long wakeUps() {
  rusage u = {};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

TEST(ShutdownSignalsDeathTest, SignalOrContextEndWakesTheWaiterWhichOtherwiseSleeps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installShutdownSignals();
        // A signal that came before the wait is not lost.
        ::kill(::getpid(), SIGTERM);
        const bool early = waitForShutdownSignal(Context::background());

        // One sent while the watcher sleeps wakes it, and only a few times
        // in 600 ms (a polling loop would wake a dozen times).
        std::thread sender([] {
          std::this_thread::sleep_for(600ms);
          ::kill(::getpid(), SIGHUP);
        });
        const long before = wakeUps();
        const auto start = std::chrono::steady_clock::now();
        const bool woken = waitForShutdownSignal(Context::background().withTimeout(20s));
        const auto took = std::chrono::steady_clock::now() - start;
        const long sleeps = wakeUps() - before;
        sender.join();

        // The end of the context ends the wait with false.
        const Context ctx = Context::background().withCancel();
        std::thread canceller([ctx] {
          std::this_thread::sleep_for(100ms);
          ctx.cancel();
        });
        const bool cancelled = waitForShutdownSignal(ctx);
        canceller.join();

        std::_Exit(early && woken && took >= 500ms && sleeps <= 4 && !cancelled ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvo
