#!/usr/bin/env bash
# Runs the end-to-end tests in tests/e2e (node's test runner) against a built
# host binary: the MCP TypeScript SDK's OAuth client pairs with the host on
# loopback. The SDK comes from tests/e2e/package-lock.json (npm ci, no
# package scripts, default npm cache).
#
#   scripts/test-e2e.sh [host binary]   default: build/release/korvo-share
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/release/korvo-share}")
[[ -x $bin ]] || { echo "test-e2e: no host binary at $bin" >&2; exit 1; }

node=$("$root/scripts/prepare-node.sh")
npm_cli=$(dirname "$node")/../lib/node_modules/npm/bin/npm-cli.js
# npm runs its child steps with the node on PATH; make that the prepared one.
export PATH="$(dirname "$node"):$PATH"

(cd "$root/tests/e2e" && "$node" "$npm_cli" ci --ignore-scripts --no-audit --no-fund --loglevel=error)

echo "== end-to-end tests ($("$node" --version), $bin)"
KORVO_SHARE_BIN=$bin "$node" --test "$root"/tests/e2e/*.test.mjs
