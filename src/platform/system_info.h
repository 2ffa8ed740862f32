// Facts about the machine the host runs on. Callable from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace korvo {

// The computer's host name; empty when it cannot be read.
std::string hostName();

// The absolute path of this program's executable file, links resolved.
Result<std::string> programPath();

}  // namespace korvo
