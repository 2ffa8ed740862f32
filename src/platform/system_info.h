// Facts about the machine the host runs on. Callable from any thread.
#pragma once

#include <string>

namespace korvo {

// The computer's host name; empty when it cannot be read.
std::string hostName();

}  // namespace korvo
