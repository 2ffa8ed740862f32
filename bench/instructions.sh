#!/usr/bin/env bash
# Instructions and allocations per /mcp call of the serving thread, counted
# by valgrind's callgrind rather than timed: on a noisy machine (a VM whose
# throughput moves by 2x from one round to the next) a count that repeats
# to within a percent is what can rank two builds of the hot path. Each
# server given (default: build dir's bench_mcp_bridge_server) runs under
# callgrind with the instant fake engine; wrk warms it for 2 s, the counters
# are zeroed, wrk loads it for the given seconds, and the busiest thread's
# totals (the I/O loop's) are divided by the calls served. Valgrind slows
# everything some fifty times, so at concurrency 64 the batching differs from
# a real run and the figure moves by a couple of percent; concurrency 1
# repeats best. Needs valgrind (Debian package valgrind) and wrk.
#   bench/instructions.sh [build dir] [concurrency] [seconds] [server...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=$(realpath "${1:-$root/build/release}")
c=${2:-1}
secs=${3:-4}
shift $(($# < 3 ? $# : 3))
servers=("$@")
((${#servers[@]} > 0)) || servers=("$build/bench_mcp_bridge_server")
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
benchSession
t=1
((c >= 64)) && t=2
for server in "${servers[@]}"; do
  out=$work/cg
  startServer "$server" valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out.%p"
  vpid=$server_pid
  addr=$server_addr
  wrk -t$t -c"$c" -d2s -s "$root/bench/mcp_load.lua" "http://$addr" >/dev/null
  callgrind_control -z "$vpid" >/dev/null
  r=$(wrk -t$t -c"$c" -d"${secs}s" -s "$root/bench/mcp_load.lua" "http://$addr" | tail -1)
  callgrind_control -d "$vpid" >/dev/null
  n=$(field requests "$r")
  kill -TERM "$vpid" 2>/dev/null || true
  wait "$vpid" 2>/dev/null || true
  best=0
  busiest=
  for f in "$out.$vpid".1-*; do
    total=$(sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$f" | head -1)
    [[ -n $total ]] || continue
    if ((total > best)); then best=$total; busiest=$f; fi
  done
  # Calls of operator new from that thread: the call counts of its callers.
  news=$(callgrind_annotate --threshold=100 --tree=caller "$busiest" 2>/dev/null |
    awk '/^$/ { n = 0; next }
         /  < / { if (match($0, /\([0-9,]+x\)/)) { v = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", v); sum[++n] = v } ; next }
         /  \*  .*:operator new\(unsigned long\) / { for (i = 1; i <= n; i++) total += sum[i]; n = 0 }
         END { print total + 0 }')
  awk -v name="$(basename "$server")" -v c="$c" -v n="$n" -v ir="$best" -v news="$news" 'BEGIN {
    printf "%-28s c=%-3s %6d calls  %8.0f instructions/call  %5.2f allocations/call\n", name, c, n, ir / n, news / n }'
  rm -f "$out.$vpid".*
done
