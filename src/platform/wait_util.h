// Waiting on a condition variable until a predicate holds or a Context ends,
// for this folder's own state. Any thread.
#pragma once

#include "base/context.h"
#include "base/mutex.h"

namespace korvo {

// Returns empty once pred() holds (evaluated with mu held), or ctx.err().
// Unlike Context::wait, the caller does not hold mu: the wake-up callback is
// unregistered only after mu is released. Unregistering it while holding mu
// deadlocks when the deadline fires at that moment, since the callback then
// waits for mu and the unregistering waits for the callback.
template <class Pred>
Error waitUntil(const Context& ctx, Mutex* mu, CondVar* cv, Pred pred) EXCLUDES(mu) {
  OnCancel wake(ctx, [mu, cv] {
    mu->lock();
    mu->unlock();
    cv->notifyAll();
  });
  MutexLock lock(mu);  // released before `wake` goes away
  const std::optional<Clock::time_point> until = ctx.deadline();
  while (!pred()) {
    if (Error err = ctx.err(); !err.ok()) return err;
    if (until) {
      cv->waitUntil(mu, *until);
    } else {
      cv->wait(mu);
    }
  }
  return Error();
}

}  // namespace korvo
