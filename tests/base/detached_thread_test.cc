#include "base/detached_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvo {
namespace {

using namespace std::chrono_literals;

// Many short threads started at once from many threads, most of them ending
// while their starter is still returning: the case in which detaching a
// thread corrupted the Windows build's heap (a crash or a lost wake-up in
// most runs under wine). Each must run once, and what it holds must go.
TEST(DetachedThread, ManyShortThreadsAllRunAndReleaseWhatTheyHold) {
  constexpr int kStarters = 32;
  constexpr int kEach = 100;
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  auto held = std::make_shared<int>(0);
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        startDetached([&, held] {
          std::lock_guard<std::mutex> lock(mu);
          ++ran;
          cv.notify_all();
        });
      }
    });
  }
  for (std::thread& t : starters) t.join();
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ran == kStarters * kEach; })) << ran;
  lock.unlock();
  // The copies of `held` go with the threads' functions, before they end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (held.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace korvo
