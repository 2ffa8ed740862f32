#!/usr/bin/env bash
# /mcp of bench_mcp_bridge_server (instant fake engine) against the yardstick
# server ../shared/bench/http_ceiling.cpp, alternating in one run with the same
# wrk settings (-t1 at concurrency 1 and 8, -t2 at 64). Extra builds of the
# bridge server may be given to compare them in the same run.
#
# Beside them runs bench_single_loop_bound: the same engine behind one epoll
# loop that does nothing but read, forward and answer. What it reaches is the
# most any bridge of /mcp to that engine can reach on this machine.
#   bench/ceiling_compare.sh [build dir] [seconds] [rounds] [other bench_mcp_bridge_server...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=$(realpath "${1:-$root/build/release}")
secs=${2:-4}
rounds=${3:-3}
shift $(($# < 3 ? $# : 3))
source "$root/bench/yardstick.sh"
names=(ceiling)
addrs=()
port=$((20000 + RANDOM % 20000))
"$ceiling" "$port" "$MCP_BENCH_TOKEN" >/dev/null 2>&1 &
pids+=($!)
addrs+=("127.0.0.1:$port")
i=0
for server in "$build/bench_single_loop_bound" "$build/bench_mcp_bridge_server" "$@"; do
  startServer "$server"
  if ((i == 0)); then
    names+=("single-loop bound")
  else
    names+=("bridge$i:$(basename "$(dirname "$server")")")
  fi
  addrs+=("$server_addr")
  i=$((i + 1))
done
sleep 0.5
for a in "${addrs[@]}"; do wrk -t2 -c64 -d1s -s "$root/bench/mcp_load.lua" "http://$a" >/dev/null; done
declare -A rps p50
for r in $(seq "$rounds"); do
  for c in 1 8 64; do
    t=1; ((c >= 64)) && t=2
    for k in "${!addrs[@]}"; do
      out=$(wrk -t$t -c$c -d"${secs}s" -s "$root/bench/mcp_load.lua" "http://${addrs[$k]}" | tail -1)
      rps[$c,$k]+="$(field rps "$out") "
      p50[$c,$k]+="$(field p50_us "$out") "
    done
  done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for c in 1 8 64; do
  base=$(median <<<"${rps[$c,0]}")
  bp50=$(median <<<"${p50[$c,0]}")
  for k in "${!addrs[@]}"; do
    m=$(median <<<"${rps[$c,$k]}")
    q=$(median <<<"${p50[$c,$k]}")
    printf 'c=%-3s %-22s %8s calls/s  p50 %6s µs  ratio %.2f  added p50 %+d µs\n' "$c" "${names[$k]}" "$m" "$q" \
      "$(awk -v a="$m" -v b="$base" 'BEGIN { print a / b }')" "$((q - bp50))"
  done
done
