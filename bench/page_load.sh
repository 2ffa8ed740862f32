#!/usr/bin/env bash
# Size of the control panel page and time to its first rendered status, in
# headless chromium (playwright-core from tests/browser).
#   bench/page_load.sh [path/to/korvo-share] [loads]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/release/korvo-share}")
node=$("$root/scripts/prepare-node.sh")
npm_cli=$(dirname "$node")/../lib/node_modules/npm/bin/npm-cli.js
export PATH="$(dirname "$node"):$PATH"
[[ -d $root/tests/browser/node_modules/playwright-core ]] ||
  (cd "$root/tests/browser" && "$node" "$npm_cli" ci --ignore-scripts --no-audit --no-fund --loglevel=error)
"$node" "$root/bench/page_load.mjs" "$bin" "${2:-20}"
