/*
 * Keeps keyed steps in the order they were put off, for flush() to run or for take() and give() to
 * move between threads.
 */
#include "base/burst.h"

namespace korvo {

void Burst::putOff(const void* key, std::function<void()> fn) {
  if (has(key)) return;
  if (steps_.empty()) since_ = std::chrono::steady_clock::now();
  steps_.push_back(Step{key, std::move(fn)});
}

void Burst::flush() {
  while (!steps_.empty()) {
    // Taken out first, so a step may call putOff() without disturbing this loop; the outer loop
    // runs what it added.
    std::vector<Step> steps;
    steps.swap(steps_);
    for (Step& s : steps) s.fn();
  }
}

std::vector<Burst::Step> Burst::take() {
  std::vector<Step> out;
  out.swap(steps_);
  return out;
}

void Burst::give(std::vector<Step> steps) {
  if (steps_.empty() && !steps.empty()) since_ = std::chrono::steady_clock::now();
  for (Step& s : steps) {
    if (!has(s.key)) steps_.push_back(std::move(s));
  }
}

bool Burst::has(const void* key) const {
  for (const Step& s : steps_) {
    if (s.key == key) return true;
  }
  return false;
}

}  // namespace korvo
