#include "base/burst.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvo {
namespace {

TEST(Burst, StepsRunOncePerKeyAtTheEndAndOnlyWhereABurstIsOpen) {
  std::vector<std::string> ran;
  int a = 0;
  int b = 0;
  EXPECT_FALSE(Burst::putOff(&a, [&] { ran.push_back("no burst"); }));
  {
    Burst burst;
    EXPECT_TRUE(Burst::putOff(&a, [&] { ran.push_back("a"); }));
    EXPECT_TRUE(Burst::putOff(&b, [&] { ran.push_back("b"); }));
    EXPECT_TRUE(Burst::putOff(&a, [&] { ran.push_back("a again"); }));
    // Another thread has no burst of its own.
    bool elsewhere = true;
    std::thread([&] { elsewhere = Burst::putOff(&a, [] {}); }).join();
    EXPECT_FALSE(elsewhere);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(burst.pending());
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(Burst::putOff(&a, [] {}));  // closed again
}

TEST(Burst, TakenStepsRunElsewhereAndGivenBackOnesAreNotDoubled) {
  int key = 0;
  int other = 0;
  int runs = 0;
  Burst burst;
  ASSERT_TRUE(Burst::putOff(&key, [&] { ++runs; }));
  std::vector<Burst::Step> taken = burst.take();
  EXPECT_FALSE(burst.pending());
  ASSERT_EQ(taken.size(), 1u);
  // Meanwhile the same key is put off again; giving the old step back must
  // not make it run twice.
  ASSERT_TRUE(Burst::putOff(&key, [&] { ++runs; }));
  ASSERT_TRUE(Burst::putOff(&other, [&] { runs += 10; }));
  burst.give(std::move(taken));
  burst.flush();
  EXPECT_EQ(runs, 11);
  EXPECT_FALSE(burst.pending());
}

TEST(Burst, AStepMayPutOffAnotherToTheSameBurst) {
  int first = 0;
  int second = 0;
  std::vector<int> order;
  {
    Burst burst;
    Burst::putOff(&first, [&] {
      order.push_back(1);
      Burst::putOff(&second, [&] { order.push_back(2); });
    });
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace korvo
