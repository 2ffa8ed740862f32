// Threads that nobody waits for, started without std::thread::detach().
//
// mingw-w64's thread library (winpthreads 10, linked into the Windows build)
// frees a thread's record a second time when the thread ends while it is
// being detached; the record is then handed to two later threads, and the
// heap is corrupted (seen under load as crashes in thread start-up and mutex
// calls, and as lost requests). So threads are always joined: a thread
// started here hands itself, once its function has returned, to one
// process-wide reaper thread that joins it.
#pragma once

#include <functional>

namespace korvo {

// Runs fn on a new thread and returns at once. Throws std::system_error when
// the thread cannot be started, as std::thread does; fn must not throw.
void startDetached(std::function<void()> fn);

}  // namespace korvo
