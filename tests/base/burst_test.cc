#include "base/burst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvo {
namespace {

TEST(Burst, StepsRunOncePerKeyAtTheEnd) {
  std::vector<std::string> ran;
  int a = 0;
  int b = 0;
  {
    Burst burst;
    burst.putOff(&a, [&] { ran.push_back("a"); });
    burst.putOff(&b, [&] { ran.push_back("b"); });
    burst.putOff(&a, [&] { ran.push_back("a again"); });
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(burst.pending());
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  // After a flush the key may be put off again.
  Burst burst;
  burst.putOff(&a, [&] { ran.push_back("a"); });
  burst.flush();
  EXPECT_FALSE(burst.pending());
  burst.putOff(&a, [&] { ran.push_back("a later"); });
  burst.flush();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "a", "a later"}));
}

TEST(Burst, TakenStepsRunElsewhereAndGivenBackOnesAreNotDoubled) {
  int key = 0;
  int other = 0;
  int runs = 0;
  Burst burst;
  burst.putOff(&key, [&] { ++runs; });
  std::vector<Burst::Step> taken = burst.take();
  EXPECT_FALSE(burst.pending());
  ASSERT_EQ(taken.size(), 1u);
  // Meanwhile the same key is put off again; giving the old step back must
  // not make it run twice.
  burst.putOff(&key, [&] { ++runs; });
  burst.putOff(&other, [&] { runs += 10; });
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
    burst.putOff(&first, [&] {
      order.push_back(1);
      burst.putOff(&second, [&] { order.push_back(2); });
    });
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace korvo
