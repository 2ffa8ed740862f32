#!/usr/bin/env bash
# Share activation figures: the time from submitting an invitation code to
# "connected" (the operation done, the named tunnel running, the engine's
# tools listed), with the stages it spends it in, for a fresh installation
# (the engine installed from the npm registry) and for one whose engine is
# already in place. The reference share gateway and the tunnel stand-in
# stand for the outside services; the engine is the real one.
#   bench/share_activation.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
node=$("$root/scripts/prepare-node.sh")
export PATH="$(dirname "$node"):$PATH"
KORVO_SHARE_BIN=$build/korvo-share "$node" "$root/bench/share_activation.mjs"
