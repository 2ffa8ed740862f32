#!/usr/bin/env bash
# Remote connection figures with the tunnel stand-in: time from
# /api/tunnel/start to a running connection (cloudflared downloaded, then
# cached), and the latency a tools/call gains through the stand-in's TLS
# compared with direct loopback (median of 200 calls each, same run).
#   bench/tunnel_latency.sh [build dir] [calls]
# The engine is installed once into a temporary data directory;
# KORVO_BENCH_DATA_DIR=DIR keeps and reuses one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
node=$("$root/scripts/prepare-node.sh")
export PATH="$(dirname "$node"):$PATH"
"$node" "$root/bench/tunnel_latency.mjs" "$build" "${2:-200}"
