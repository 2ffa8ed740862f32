// Whether a TCP port on the loopback address can be listened on right now.
// Stateless; any thread.
#pragma once

#include "base/error.h"

namespace korvo {

// Opens a TCP listener on 127.0.0.1:port and closes it at once. The socket
// is set up as the host's own listeners are (address reuse on POSIX, so
// connections of an ended listener lingering in TIME_WAIT do not count;
// exclusive use on Windows, so another program's listener always does).
Error probeLoopbackPort(int port);

}  // namespace korvo
