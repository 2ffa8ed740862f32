// The one way native errors enter the program: read errno (POSIX) or
// GetLastError() (Windows) right after the failing call.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvo {

// "<what>: <system text>" carrying the native code (Domain kPosix/kWindows).
// Call immediately after the failing system call.
Error lastNativeError(std::string_view what);

// The same for an error code already in hand (errno value or Windows code).
Error nativeError(std::string_view what, long code);

}  // namespace korvo
