#!/usr/bin/env bash
# Idle resident memory of the host with its real engine running, for one or
# more builds of the program side by side: each round starts every build in
# turn in host mode on the same data directory (an installed engine, as
# bench/engine_load.sh keeps it), starts the engine through the control
# panel's API, waits, reads /proc, and quits it. Prints resident, anonymous
# and file-backed KiB and the proportional set size (PSS, which divides
# shared pages among the processes that map them), then the mappings of the
# last build's last run (bench/rss_breakdown.sh).
#
#   KORVO_BENCH_DATA_DIR=DIR bench/idle_memory.sh [rounds] [korvo-share...]
#
# DIR must hold an installed engine (bench/engine_load.sh installs one into
# it the first time). Default: 3 rounds of build/release/korvo-share.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
rounds=${1:-3}
shift $(($# > 0 ? 1 : 0))
bins=("$@")
((${#bins[@]})) || bins=("$root/build/release/korvo-share")
data=${KORVO_BENCH_DATA_DIR:?set KORVO_BENCH_DATA_DIR to a data directory with an installed engine}
settle=${KORVO_IDLE_SECONDS:-5}
node=$("$root/scripts/prepare-node.sh")
work=$(mktemp -d)
pid=""
trap 'quitHost; rm -rf "$work"' EXIT

status() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
for r in $(seq "$rounds"); do
  for bin in "${bins[@]}"; do
    startHost "$bin" "$data" "$node"
    curl -sf -X POST -H "X-Korvo-Token: $admin" -H 'Content-Type: application/json' \
      "http://$ui/api/start" -d '{}' >/dev/null
    sleep "$settle"
    printf 'round %s %-40s resident %6s KiB  anonymous %6s  file %6s  PSS %6s  threads %s\n' "$r" "$bin" \
      "$(status VmRSS)" "$(status RssAnon)" "$(status RssFile)" \
      "$(awk '$1 == "Pss:" { print $2 }' "/proc/$pid/smaps_rollup")" "$(status Threads)"
    if ((r == rounds)) && [[ $bin == "${bins[-1]}" ]]; then "$root/bench/rss_breakdown.sh" "$pid"; fi
    quitHost
  done
done
