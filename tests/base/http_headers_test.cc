#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.h"

namespace korvo {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields all(const HttpHeaders& h) {
  Fields out;
  for (const auto& [name, value] : h.fields()) out.emplace_back(name, value);
  return out;
}

// The fields live in one block whose entries shift when a value grows or
// shrinks and when fields leave: each step checks every field after it.
TEST(HttpHeaders, KeepsOrderAndValuesThroughSetsAndRemovals) {
  HttpHeaders h;
  EXPECT_TRUE(h.fields().empty());
  EXPECT_FALSE(h.find("A").has_value());

  h.add("Content-Type", "text/plain");
  h.add("x-a", "1");
  h.add("Empty", "");
  h.add("X-A", "2");
  h.add("Long", std::string(300, 'v'));  // past the first room taken
  h.add("x-a", "3");
  EXPECT_EQ(h.fields().size(), 6u);
  EXPECT_EQ(h.count("X-a"), 3u);
  EXPECT_EQ(h.get("X-A"), "1");
  ASSERT_TRUE(h.find("empty").has_value());
  EXPECT_EQ(*h.find("empty"), "");
  EXPECT_EQ(h.get("long"), std::string(300, 'v'));

  // The first x-a takes the longer value in its place; the later ones go.
  h.set("X-a", "a longer value than before");
  EXPECT_EQ(all(h), (Fields{{"Content-Type", "text/plain"},
                            {"x-a", "a longer value than before"},
                            {"Empty", ""},
                            {"Long", std::string(300, 'v')}}));

  h.set("content-type", "x");  // shorter; the name keeps its first spelling
  h.set("New", "n");
  EXPECT_EQ(all(h), (Fields{{"Content-Type", "x"},
                            {"x-a", "a longer value than before"},
                            {"Empty", ""},
                            {"Long", std::string(300, 'v')},
                            {"New", "n"}}));

  h.remove("LONG");
  h.remove("absent");
  EXPECT_EQ(all(h),
            (Fields{{"Content-Type", "x"}, {"x-a", "a longer value than before"}, {"Empty", ""}, {"New", "n"}}));
  h.remove("Content-Type");
  h.remove("new");
  EXPECT_EQ(all(h), (Fields{{"x-a", "a longer value than before"}, {"Empty", ""}}));

  // Equal when the same fields are written the same way, in the same order.
  HttpHeaders same;
  same.add("x-a", "a longer value than before");
  same.add("Empty", "");
  EXPECT_EQ(h, same);
  HttpHeaders cased;
  cased.add("X-A", "a longer value than before");
  cased.add("Empty", "");
  EXPECT_NE(h, cased);
}

// A name or value taken from the same headers stays valid while the block
// under it grows or shifts.
TEST(HttpHeaders, TakesNamesAndValuesFromItself) {
  HttpHeaders h;
  h.add("First", std::string(200, 'f'));
  h.add("Second", "s");
  for (int i = 0; i < 3; ++i) h.add("Copy", *h.find("first"));  // grows past the first room
  EXPECT_EQ(h.count("copy"), 3u);
  EXPECT_EQ(h.get("Copy"), std::string(200, 'f'));

  h.set("Second", *h.find("First"));
  h.set((*h.fields().begin()).first, "short");  // the name viewed in the block it rewrites
  h.remove((*++h.fields().begin()).first);      // "Second"
  const std::string f(200, 'f');
  EXPECT_EQ(all(h), (Fields{{"First", "short"}, {"Copy", f}, {"Copy", f}, {"Copy", f}}));
}

}  // namespace
}  // namespace korvo
