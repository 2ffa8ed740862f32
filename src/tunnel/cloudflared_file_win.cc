/*
 * Gives the Windows amd64 asset name, `.exe` included, for the pinned URL.
 */
#include "tunnel/tunnel_runner.h"

namespace korvo {

std::string cloudflaredFileName() { return "cloudflared-windows-amd64.exe"; }

}  // namespace korvo
