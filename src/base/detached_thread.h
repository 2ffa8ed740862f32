// Threads that nobody waits for, started without std::thread::detach().
//
// In the Windows build (mingw-w64 10, winpthreads linked in) detaching a
// thread that ends at about the same moment corrupts the heap: under wine a
// small program that starts and detaches thousands of short threads crashed
// in most runs, and never when it joined them; the HTTP load test lost
// requests or crashed. So threads are always joined: a thread started here
// hands itself, once its function has returned, to one process-wide reaper
// thread that joins it.
#pragma once

#include <functional>

namespace korvo {

// Runs fn on a new thread, named `name` when given (see thread_name.h), and
// returns at once. Throws std::system_error when the thread cannot be
// started, as std::thread does; fn must not throw.
void startDetached(std::function<void()> fn);
void startDetached(const char* name, std::function<void()> fn);

}  // namespace korvo
