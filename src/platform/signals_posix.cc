#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace korvo {

namespace {

std::atomic<bool> gPending{false};
// The waiter sleeps on this pipe: the handler writes a byte to it, and so
// does the end of the waiter's context. No periodic wake-up while idle.
int gWake[2] = {-1, -1};

void poke() {
  if (gWake[1] < 0) return;
  ssize_t ignored = ::write(gWake[1], "!", 1);  // a full pipe is already a wake-up
  (void)ignored;
}

// Only async-signal-safe work here: a lock-free atomic and write(2).
void onSignal(int) {
  const int saved = errno;
  gPending.store(true);
  poke();
  errno = saved;
}

}  // namespace

void installShutdownSignals() {
  if (gWake[0] < 0 && ::pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) gWake[0] = gWake[1] = -1;
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

bool waitForShutdownSignal(const Context& ctx) {
  OnCancel wake(ctx, poke);
  while (!ctx.done()) {
    if (gPending.exchange(false)) return true;
    if (gWake[0] < 0) {
      // No pipe could be made: look again shortly.
      ::poll(nullptr, 0, 50);
      continue;
    }
    pollfd p = {gWake[0], POLLIN, 0};
    ::poll(&p, 1, -1);  // an interruption just means looking again
    char drained[64];
    while (::read(gWake[0], drained, sizeof drained) > 0) {
    }
  }
  return false;
}

}  // namespace korvo
