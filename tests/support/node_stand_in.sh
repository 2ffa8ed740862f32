#!/bin/sh
# Stands in for Node.js where a test starts the engine through the host
# without the real runtime and package: the host's version probe gets a
# supported version, the engine check script succeeds, and the engine itself
# is the fake engine (support/fake_engine), which speaks the real MCP
# JSON-RPC protocol on standard input and output.
#
# The host finds it as "node" on PATH; npm must sit beside it as
# ../lib/node_modules/npm/bin/npm-cli.js (any file).
#
#   KORVO_FAKE_ENGINE      path of the fake engine binary (required)
#   KORVO_ENGINE_STDERR    a file copied to standard error before the engine
#                          starts, one host log entry per line (optional)
set -eu
case "${1:-}" in
  --version) echo v24.0.0; exit 0 ;;
  *patch-engine.cjs) exit 0 ;;
esac
if [ -n "${KORVO_ENGINE_STDERR:-}" ]; then cat "$KORVO_ENGINE_STDERR" >&2; fi
exec "$KORVO_FAKE_ENGINE" "$@"
