#include "platform/run_logged.h"

#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "platform/child_process.h"
#include "platform/child_registry.h"

namespace korvo {

namespace {

// How long the reader may take to see the end of the output once the whole
// group is gone; only a process that left the group (setsid) can hold the
// pipe open longer, and it must not keep us waiting.
constexpr auto kDrainLimit = std::chrono::seconds(1);

// Copies a child's output into a LineWriter on its own thread.
class OutputPump {
 public:
  OutputPump(ReadPipe* pipe, LineWriter* writer)
      : pipe_(pipe), writer_(writer), thread_([this] { run(); }) {}
  ~OutputPump() { thread_.join(); }

  // Lets the reader finish what is buffered, giving up after `limit`.
  void finish(Clock::duration limit) EXCLUDES(mu_) {
    {
      const Clock::time_point until = Clock::now() + limit;
      MutexLock lock(&mu_);
      while (!done_ && cv_.waitUntil(&mu_, until)) {
      }
    }
    pipe_->interrupt();
  }

 private:
  void run() EXCLUDES(mu_) {
    char buf[8192];
    for (;;) {
      Result<size_t> n = pipe_->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      writer_->write(std::string_view(buf, *n));
    }
    MutexLock lock(&mu_);
    done_ = true;
    cv_.notifyAll();
  }

  ReadPipe* const pipe_;
  LineWriter* const writer_;
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts after the members it uses
};

}  // namespace

Error runLogged(const Context& ctx, const std::string& workDir,
                const std::optional<std::vector<std::string>>& env, const std::string& program,
                const std::vector<std::string>& args, LineWriter::Sink sink) {
  if (Error err = ctx.err(); !err.ok()) return err;
  ChildOptions options;
  options.program = program;
  options.args = args;
  options.workDir = workDir;
  options.env = env;
  options.out = ChildOptions::Stdio::kPipe;
  options.mergeErrIntoOut = true;
  ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Child::start(options));
  if (Error err = attachChild(child.get()); !err.ok()) {
    child->wait(Context::background()).error().discard();  // killed by attachChild
    return err;
  }

  LineWriter writer(std::move(sink));
  Result<int> status = Error::make("not run");
  {
    OutputPump pump(child->stdoutPipe(), &writer);
    status = child->wait(ctx);
    // Either way out: end whatever the program left in its group.
    killChild(child.get());
    if (!status.ok()) {
      child->wait(Context::background()).error().discard();
      pump.finish(Clock::duration::zero());
    } else {
      pump.finish(kDrainLimit);
    }
  }
  if (!status.ok()) return status.error();
  return child->exitError();
}

}  // namespace korvo

