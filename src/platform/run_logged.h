// runLogged: runs a short-lived program to its end with its output in the
// activity log. Blocking; call from a worker thread, never while holding a
// lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/line_writer.h"

namespace korvo {

// Starts program with args in workDir (env: NAME=value entries, nullopt
// inherits), contained and registered like every child; standard output and
// error both go, line by line, to sink at level "setup". Returns when the
// program ended: empty for exit code 0, else its exit error ("exit status 3",
// is(err, childExitError())). A start error is returned as it is. When ctx
// ends first, the program and everything it started are killed and reaped
// and ctx.err() is returned.
Error runLogged(const Context& ctx, const std::string& workDir,
                const std::optional<std::vector<std::string>>& env, const std::string& program,
                const std::vector<std::string>& args, LineWriter::Sink sink);

}  // namespace korvo
