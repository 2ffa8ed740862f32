// Context: cancellation plus an optional deadline, passed first to every
// blocking call. A derived context is cancelled when its parent is. Contexts
// are cheap handles to shared state; every method is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/mutex.h"

namespace korvo {

using Clock = std::chrono::steady_clock;

// Sentinels: the error of a cancelled context and of one past its deadline.
const Error& canceledError();
const Error& deadlineExceededError();

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context background();

  // A child that can be cancelled on its own with cancel().
  Context withCancel() const;
  // A child whose deadline is the earlier of the parent's and `when`.
  Context withDeadline(Clock::time_point when) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

  // Cancels this context and all contexts derived from it. Idempotent.
  // Must not be called while holding a mutex that a waiter on this context
  // passes to wait(): the wake-up takes that mutex briefly.
  void cancel() const;

  // Empty while live; canceledError() or deadlineExceededError() once done.
  Error err() const;
  bool done() const { return !err().ok(); }

  std::optional<Clock::time_point> deadline() const;

  // True for background() alone: it never ends, so nothing need watch it.
  bool endless() const;

  // Blocks until pred() holds (returns empty) or the context ends (returns
  // err()). The caller holds mu; cv must be notified when pred may change.
  template <class Pred>
  Error wait(Mutex* mu, CondVar* cv, Pred pred) const REQUIRES(mu);

  // Sleeps for d or until the context ends; returns err() if it ended.
  Error sleepFor(Clock::duration d) const;

  // Shared state of one context; opaque outside context.cc.
  struct Node;

 private:
  friend class OnCancel;
  // A child ended by the parent, by cancel() and, when given, by `when`.
  Context derive(std::optional<Clock::time_point> when) const;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// Runs fn once when ctx ends, by cancellation or deadline (at once, on this
// thread, if it already has). The destructor unregisters fn and, when fn is
// running on another thread, waits for it to return.
class OnCancel {
 public:
  OnCancel(const Context& ctx, std::function<void()> fn);
  ~OnCancel();
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  std::shared_ptr<Context::Node> node_;
  uint64_t id_ = 0;
};

// The analysis cannot tie `mu` to the mutex a predicate names, so the body is
// exempt; callers are still checked for holding mu.
template <class Pred>
Error Context::wait(Mutex* mu, CondVar* cv, Pred pred) const NO_THREAD_SAFETY_ANALYSIS {
  if (pred()) return Error();
  // The wake-up takes mu before notifying, which closes the gap between a
  // waiter's check and its sleep. It is registered and removed only while mu
  // is released: removing it waits for a running wake-up, which needs mu.
  mu->unlock();
  std::optional<OnCancel> wake;
  wake.emplace(*this, [mu, cv] {
    mu->lock();
    mu->unlock();
    cv->notifyAll();
  });
  mu->lock();
  const std::optional<Clock::time_point> until = deadline();
  Error result;
  while (!pred()) {
    result = err();
    if (!result.ok()) break;
    if (until) {
      cv->waitUntil(mu, *until);
    } else {
      cv->wait(mu);
    }
  }
  mu->unlock();
  wake.reset();
  mu->lock();
  return result;
}

}  // namespace korvo
