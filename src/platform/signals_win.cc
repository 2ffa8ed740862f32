/*
 * A console control handler, which Windows runs on a thread of its own, sets an atomic flag that
 * the waiter polls every 50 ms until its context ends.
 */
#include "platform/signals.h"

#include <windows.h>

#include <atomic>

namespace korvo {

namespace {

std::atomic<bool> gPending{false};

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gPending.store(true);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void installShutdownSignals() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

bool waitForShutdownSignal(const Context& ctx) {
  while (!ctx.done()) {
    // Reads and clears in one step, so a notification arriving in between is not lost.
    if (gPending.exchange(false)) return true;
    ctx.sleepFor(std::chrono::milliseconds(50)).discard();
  }
  return false;
}

}  // namespace korvo
