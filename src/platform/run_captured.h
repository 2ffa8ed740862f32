// runCaptured: runs a short-lived program to its end and hands back its
// combined standard output and error. Blocking; call from a worker thread,
// never while holding a lock.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/child_process.h"

namespace korvo {

struct CapturedRun {
  int exitCode = 0;
  std::string output;      // standard output and error interleaved, at most maxOutput bytes
  bool contextEnded = false;  // ctx ended first: the program was killed
};

// Starts options.program (options.out and mergeErrIntoOut are set here),
// registered with the child registry, and collects what it writes. When ctx
// ends first the program and everything it started are killed and the
// output collected so far is returned with contextEnded set; a program that
// left its containment may hold the pipe open, so the reader is given at
// most `drain` to see the end of the output. Errors: the start (as
// Child::start gives it) or the registration (the child is then killed).
Result<CapturedRun> runCaptured(const Context& ctx, ChildOptions options, size_t maxOutput,
                                Clock::duration drain = std::chrono::seconds(2));

}  // namespace korvo
