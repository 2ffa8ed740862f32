#!/usr/bin/env bash
# OAuth under a flood, as the tunnel presents it: one edge address floods
# /register, /authorize and /token at full speed while a connected client at
# another edge address refreshes and calls /mcp once a second. Prints the
# request rates and whether the connected client saw any failure.
#   bench/oauth_flood.sh [path/to/korvo-share] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/release/korvo-share}")
node=$("$root/scripts/prepare-node.sh")
"$node" "$root/bench/oauth_flood.mjs" "$bin" "${2:-30}"
