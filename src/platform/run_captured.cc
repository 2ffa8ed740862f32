#include "platform/run_captured.h"

#include <algorithm>
#include <utility>

#include "platform/child_registry.h"
#include "platform/output_pump.h"

namespace korvo {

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
  // Reading goes on past the limit: a full pipe would block the child.
  OutputPump pump(child->stdoutPipe(), [&run, maxOutput](std::string_view chunk) {
    if (run.output.size() < maxOutput) run.output.append(chunk.substr(0, maxOutput - run.output.size()));
  });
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
  pump.finish(drain);  // the sink is done with run.output from here
  return run;
}

}  // namespace korvo
