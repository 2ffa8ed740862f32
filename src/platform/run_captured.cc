#include "platform/run_captured.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "platform/child_registry.h"

namespace korvo {

namespace {

// Collects a child's output into a string on its own thread.
class OutputCollector {
 public:
  OutputCollector(ReadPipe* pipe, size_t limit) : pipe_(pipe), limit_(limit), thread_([this] { run(); }) {}
  ~OutputCollector() {
    if (thread_.joinable()) thread_.join();
  }

  // Lets the reader finish what is buffered, giving up after `limit`, and
  // returns what was read.
  std::string finish(Clock::duration limit) EXCLUDES(mu_) {
    {
      const Clock::time_point until = Clock::now() + limit;
      MutexLock lock(&mu_);
      while (!done_ && cv_.waitUntil(&mu_, until)) {
      }
    }
    pipe_->interrupt();
    thread_.join();
    MutexLock lock(&mu_);
    return std::move(output_);
  }

 private:
  void run() EXCLUDES(mu_) {
    char buf[8192];
    for (;;) {
      // Reading goes on past the limit: a full pipe would block the child.
      Result<size_t> n = pipe_->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      MutexLock lock(&mu_);
      if (output_.size() < limit_) output_.append(buf, std::min(*n, limit_ - output_.size()));
    }
    MutexLock lock(&mu_);
    done_ = true;
    cv_.notifyAll();
  }

  ReadPipe* const pipe_;
  const size_t limit_;
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::string output_ GUARDED_BY(mu_);
  std::thread thread_;  // last: starts after the members it uses
};

}  // namespace

Result<CapturedRun> runCaptured(const Context& ctx, ChildOptions options, size_t maxOutput,
                                Clock::duration drain) {
  if (Error err = ctx.err(); !err.ok()) return err;
  options.out = ChildOptions::Stdio::kPipe;
  options.mergeErrIntoOut = true;
  ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Child::start(options));
  if (Error err = attachChild(child.get()); !err.ok()) {
    child->wait(Context::background()).error().discard();  // killed by attachChild
    return err;
  }
  CapturedRun run;
  OutputCollector collector(child->stdoutPipe(), maxOutput);
  Result<int> status = child->wait(ctx);
  // Either way out: end whatever the program left in its containment.
  killChild(child.get());
  if (!status.ok()) {
    run.contextEnded = true;
    Result<int> ended = child->wait(Context::background());
    run.exitCode = ended.ok() ? *ended : -1;
  } else {
    run.exitCode = *status;
  }
  run.output = collector.finish(drain);
  return run;
}

}  // namespace korvo
