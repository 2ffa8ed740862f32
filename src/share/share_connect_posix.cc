#include "share/share_connect.h"

namespace korvo {

// The assistant drives Chrome through Windows accessibility interfaces.
bool shareConnectAvailable() { return false; }

}  // namespace korvo
