// The process-wide child registry: every contained child is registered right
// after it starts, so that stopping it ends its whole tree and shutdown ends
// them all. All functions are safe from any thread. child_process.h includes
// this header.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvo {

class Child;

// Registers a just-started child. Registering twice is a no-op. After
// closeChildRegistry() the child is killed and "application is shutting down" is
// returned; the caller must still wait for (or destroy) the child.
Error attachChild(Child* child);

// Ends a child with everything it started and forgets it. Safe for null, for
// a child never attached, already ended, or already killed.
void killChild(Child* child);

// Shutdown: refuses every later attachChild and ends every registered child.
// Permanent for the process.
void closeChildRegistry();

// The error of a failed native call: "<name> failed" when there is no cause
// or its native code is 0, else "<name>: <cause>" with the cause kept.
Error nativeCallError(std::string_view function, const Error& err);

}  // namespace korvo
