/*
 * Gives the Linux amd64 asset name that ends the pinned download URL.
 */
#include "tunnel/tunnel_runner.h"

namespace korvo {

std::string cloudflaredFileName() { return "cloudflared-linux-amd64"; }

}  // namespace korvo
