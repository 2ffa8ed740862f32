// Shared between child_process_*.cc and child_registry.cc: the few operations
// of the per-platform process state that the registry needs. Any thread.
#pragma once

#include <memory>

#include "platform/child_process.h"

namespace korvo {

std::shared_ptr<ChildControl> controlOf(const Child& child);

// Ends the process and its containment: SIGKILL to the process group while
// the leader is not reaped (POSIX); TerminateJobObject(1), closing the job,
// and TerminateProcess (Windows). Harmless when repeated.
void killControl(ChildControl& control);

// The exit error of Child::exitError(); signal is 0 for a normal exit.
Error exitErrorFor(int64_t exitCode, int signal);

}  // namespace korvo
