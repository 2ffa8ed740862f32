// Console control notifications: interrupt and terminate (SIGINT, SIGTERM,
// SIGHUP on POSIX; Ctrl+C, Ctrl+Break, close, log-off and shutdown on
// Windows). One watcher per process, installed from the main thread.
#pragma once

#include "base/context.h"

namespace korvo {

// Installs the handlers. Afterwards a notification no longer ends the process
// by itself; waitForShutdownSignal() reports it.
void installShutdownSignals();

// True when a notification arrived (returns at once if one is pending, holding
// at most one), false when ctx ended first.
bool waitForShutdownSignal(const Context& ctx);

}  // namespace korvo
