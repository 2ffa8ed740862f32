#include "base/burst.h"

namespace korvo {

namespace {
thread_local Burst* current = nullptr;
}

Burst::Burst() : outer_(current) { current = this; }

Burst::~Burst() {
  flush();
  current = outer_;
}

void Burst::flush() {
  // A step may put off another (to this same burst): run until none is left.
  while (!steps_.empty()) {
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

bool Burst::putOff(const void* key, std::function<void()> fn) {
  if (current == nullptr) return false;
  if (current->has(key)) return true;
  if (current->steps_.empty()) current->since_ = std::chrono::steady_clock::now();
  current->steps_.push_back(Step{key, std::move(fn)});
  return true;
}

}  // namespace korvo
