#include "platform/run_logged.h"

#include <chrono>

#include "platform/child_process.h"
#include "platform/child_registry.h"
#include "platform/output_pump.h"

namespace korvo {

namespace {

// How long the reader may take to see the end of the output once the whole
// group is gone; only a process that left the group (setsid) can hold the
// pipe open longer, and it must not keep us waiting.
constexpr auto kDrainLimit = std::chrono::seconds(1);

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
    OutputPump pump(child->stdoutPipe(), [&writer](std::string_view chunk) { writer.write(chunk); });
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

