/*
 * Tells callers that the connect assistant can run on Windows.
 */
#include "share/share_connect.h"

namespace korvo {

bool shareConnectAvailable() { return true; }

}  // namespace korvo
