// Drains a child's output pipe on a thread of its own, handing each chunk to
// a sink on that thread. Internal to src/platform (logged and captured runs).
// Reading never stops early: a full pipe would block the child.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "platform/child_process.h"

namespace korvo {

class OutputPump {
 public:
  using Sink = std::function<void(std::string_view chunk)>;

  OutputPump(ReadPipe* pipe, Sink sink) : pipe_(pipe), sink_(std::move(sink)), thread_([this] { run(); }) {}
  ~OutputPump() {
    if (thread_.joinable()) thread_.join();
  }
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  // Lets the reader finish what is buffered, giving up after `limit`, then
  // ends it; the sink is not called again once this returns.
  void finish(Clock::duration limit) EXCLUDES(mu_) {
    {
      const Clock::time_point until = Clock::now() + limit;
      MutexLock lock(&mu_);
      while (!done_ && cv_.waitUntil(&mu_, until)) {
      }
    }
    pipe_->interrupt();
    thread_.join();
  }

 private:
  void run() EXCLUDES(mu_) {
    char buf[8192];
    for (;;) {
      Result<size_t> n = pipe_->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      sink_(std::string_view(buf, *n));
    }
    MutexLock lock(&mu_);
    done_ = true;
    cv_.notifyAll();
  }

  ReadPipe* const pipe_;
  const Sink sink_;
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts after the members it uses
};

}  // namespace korvo
