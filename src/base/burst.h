// Bursts: consecutive pieces of work on one thread (a worker serving the
// requests that queued up while it was busy) can share a costly step, such as
// writing queued lines to a pipe, by putting it off to the end of the burst.
// A burst is handed explicitly to the work that may put steps off (the HTTP
// worker pool gives its own to each handler through HttpResponse::burst);
// it is used by one thread at a time. Whoever opens a burst must see that its
// steps run soon even when a piece of work blocks (the HTTP worker pool hands
// them to another worker).
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace korvo {

class Burst {
 public:
  struct Step {
    const void* key;
    std::function<void()> fn;  // thread-agnostic
  };

  // A burst run where nothing may wait (an I/O thread between two rounds of
  // its events) is made with stepsMayWait false: what puts a step off to it
  // must make that step return at once, handing any wait to a thread.
  explicit Burst(bool stepsMayWait = true) : stepsMayWait_(stepsMayWait) {}
  ~Burst() { flush(); }  // runs what is left
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // Puts fn off to the end of the burst, once per key: a later call with the
  // same key is dropped while the first is pending.
  void putOff(const void* key, std::function<void()> fn);
  // Runs the steps put off so far (each once), on this thread; steps they
  // put off in turn run too.
  void flush();
  bool pending() const { return !steps_.empty(); }
  bool stepsMayWait() const { return stepsMayWait_; }
  // When the oldest pending step was put off.
  std::chrono::steady_clock::time_point pendingSince() const { return since_; }
  // Takes the steps out, for another thread to run; give() puts back those
  // nobody ran.
  std::vector<Step> take();
  void give(std::vector<Step> steps);

 private:
  bool has(const void* key) const;

  const bool stepsMayWait_;
  std::vector<Step> steps_;
  std::chrono::steady_clock::time_point since_{};
};

}  // namespace korvo
