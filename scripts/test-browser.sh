#!/usr/bin/env bash
# Runs the browser tests in tests/browser (node's test runner) against a
# built host binary: playwright-core drives Debian's chromium, headless with
# a fresh profile, through the control panel and the OAuth waiting page of a
# real host; axe-core scans them. The share onboarding runs the test host
# with the reference share gateway and the tunnel stand-in (built beside the
# binary under support/) and installs the real engine. The packages come from
# tests/browser/package-lock.json (npm ci, no package scripts, default npm
# cache). Screenshots are written to browser-artifacts beside the binary.
#
#   scripts/test-browser.sh [host binary]   default: build/release/korvo-share
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/release/korvo-share}")
[[ -x $bin ]] || { echo "test-browser: no host binary at $bin" >&2; exit 1; }
fake=$(dirname "$bin")/support/fake_engine
[[ -x $fake ]] || { echo "test-browser: no fake engine at $fake (build the fake_engine target)" >&2; exit 1; }
for t in test_host share_gateway tunnel_standin make_test_ca; do
  [[ -x $(dirname "$bin")/support/$t ]] || { echo "test-browser: no $t beside $bin (build the $t target)" >&2; exit 1; }
done
chromium=${KORVO_CHROMIUM:-/usr/bin/chromium}
[[ -x $chromium ]] || { echo "test-browser: no chromium at $chromium (scripts/deps.sh installs it)" >&2; exit 1; }

node=$("$root/scripts/prepare-node.sh")
npm_cli=$(dirname "$node")/../lib/node_modules/npm/bin/npm-cli.js
export PATH="$(dirname "$node"):$PATH"

(cd "$root/tests/browser" && "$node" "$npm_cli" ci --ignore-scripts --no-audit --no-fund --loglevel=error)

echo "== browser tests ($("$node" --version), $("$chromium" --version 2>/dev/null | head -1), $bin)"
# One file at a time: each starts hosts and a browser, and the machine is small.
KORVO_SHARE_BIN=$bin KORVO_CHROMIUM=$chromium "$node" --test --test-concurrency=1 "$root"/tests/browser/*.test.mjs
