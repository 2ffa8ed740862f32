// The platform-independent parts of child_process.h.
#include "platform/child_internal.h"

namespace korvo {

// One shared object, wrapped by each failure below, so callers can recognise them all.
const Error& childExitError() {
  static const Error e = Error::make("child process failed");
  return e;
}

Error exitErrorFor(int64_t exitCode, int signal) {
  // The signal wins: with signal 9 the exit code is ignored.
  if (signal != 0) return wrapError(strformat("killed by signal %d", signal), childExitError());
  if (exitCode != 0) return wrapError(strformat("exit status %d", exitCode), childExitError());
  return Error();
}

}  // namespace korvo
