// The C library's memory allocator, tuned for a long-running process that is
// idle most of the time. Any thread, unless said otherwise.
#pragma once

namespace korvo {

// Called once at the start of main, before any other thread. glibc gives
// threads that allocate at the same time pools of their own, up to eight per
// core, and each pool keeps what its threads freed for later: after a burst
// of requests on the worker pool that is megabytes held by the idle host. Two
// pools serve the host's load as fast (bench/mcp_load.sh) and keep less.
void limitAllocatorPools();

// Gives memory the allocator holds but no longer uses back to the system. It
// walks every pool under its lock: for the end of start-up work or of a
// burst, not for a path taken per request.
void releaseFreeMemory();

}  // namespace korvo
