#!/usr/bin/env bash
# The system calls one /mcp call costs the serving process, by name: each
# server given (default: bench_mcp_bridge_server and bench_single_loop_bound,
# both with the instant fake engine) under the same wrk load, its
# syscalls:sys_enter_* tracepoints counted with perf for the length of one
# step and divided by the calls served. Tracing slows the servers, so the
# rates printed are not throughput figures; the mix per call is what counts.
# Needs perf and permission to read tracepoints (root, or
# kernel.perf_event_paranoid <= -1).
#   bench/syscall_mix.sh [build dir] [concurrency] [seconds] [server...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=$(realpath "${1:-$root/build/release}")
c=${2:-8}
secs=${3:-2}
shift $(($# < 3 ? $# : 3))
servers=("$@")
((${#servers[@]} > 0)) || servers=("$build/bench_mcp_bridge_server" "$build/bench_single_loop_bound")
benchSession
t=1
((c >= 64)) && t=2
for server in "${servers[@]}"; do
  startServer "$server"
  spid=$server_pid
  addr=$server_addr
  wrk -t$t -c"$c" -d1s -s "$root/bench/mcp_load.lua" "http://$addr" >/dev/null
  perf stat -e 'syscalls:sys_enter_*' -p "$spid" -o "$work/stat" -- sleep $((secs + 1)) &
  stat=$!
  sleep 0.3
  out=$(wrk -t$t -c"$c" -d"${secs}s" -s "$root/bench/mcp_load.lua" "http://$addr" | tail -1)
  wait "$stat"
  n=$(field requests "$out")
  echo "== $(basename "$server") at concurrency $c: $n calls traced"
  awk -v n="$n" '/syscalls:sys_enter_/ {
      gsub(",", "", $1)
      total += $1
      if ($1 / n >= 0.001) { sub("syscalls:sys_enter_", "", $2); printf "  %-20s %7.3f\n", $2, $1 / n }
    }
    END { printf "  %-20s %7.3f\n", "(all)", total / n }' "$work/stat" | sort -k2 -nr
  kill -TERM "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
done
