// Names the calling thread as profilers, debuggers and the system's process
// views show it ("http-io", "engine-stdout"): on Linux the first 15 bytes
// (the kernel's limit), on Windows the whole name where the system keeps
// thread descriptions (Windows 10 1607 and later; earlier ones ignore it).
// Names are ASCII and say what the thread does, never whom it serves.
#pragma once

#include <thread>
#include <utility>

namespace korvo {

void nameThisThread(const char* name);

// A thread that names itself, then runs fn. `name` is read on the new
// thread, so it must outlive the start (a string literal does).
template <class Fn>
std::thread namedThread(const char* name, Fn fn) {
  return std::thread([name, fn = std::move(fn)]() mutable {
    nameThisThread(name);
    fn();
  });
}

}  // namespace korvo
