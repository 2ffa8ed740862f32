#include "platform/signals.h"

#include <signal.h>

#include <atomic>

namespace korvo {

namespace {

std::atomic<bool> gPending{false};
Mutex gMu;
CondVar gCv;

// Only async-signal-safe work here: the flag is a lock-free atomic, and the
// watcher thread turns it into a wake-up.
void onSignal(int) { gPending.store(true); }

}  // namespace

void installShutdownSignals() {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

bool waitForShutdownSignal(const Context& ctx) {
  // A short poll keeps the handler free of locks; 50 ms is well inside what a
  // person or a service manager notices.
  while (!ctx.done()) {
    if (gPending.exchange(false)) return true;
    MutexLock lock(&gMu);
    gCv.waitUntil(&gMu, Clock::now() + std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace korvo
