#!/usr/bin/env bash
# Where the CPU of one /mcp call goes: the yardstick server
# (../shared/bench/http_ceiling.cpp) and bench_mcp_bridge_server with its
# instant fake engine under the same wrk load (-t1 at concurrency 1 and 8, -t2
# at 64), each process's CPU time divided by the calls served, and the
# bridge's by thread name (http-io, http-worker, engine-stdout, ...). On a
# machine whose cores are all busy at concurrency 8 and 64, calls/s is
# roughly the cores divided by the sum of one row.
#   bench/cpu_split.sh [build dir] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=$(realpath "${1:-$root/build/release}")
secs=${2:-5}
source "$root/bench/yardstick.sh"
port=$((20000 + RANDOM % 20000))
"$ceiling" "$port" "$MCP_BENCH_TOKEN" >/dev/null 2>&1 &
cpid=$!
pids+=("$cpid")
startServer "$build/bench_mcp_bridge_server"
bpid=$server_pid
baddr=$server_addr
epid=$(pgrep -P "$bpid" | head -1)
tick=$(getconf CLK_TCK)
# "name ticks" for each thread of a process (threads of one name summed).
threads() {
  for t in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(tr ' ' '_' <"$t/comm")" "$(awk '{ print $14 + $15 }' "$t/stat")"
  done | awk '{ s[$1] += $2 } END { for (n in s) print n, s[n] }' | sort
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
perCall() { awk -v d="$1" -v t="$tick" -v n="$2" 'BEGIN { printf "%.1f", d / t / n * 1e6 }'; }
step() {  # label address concurrency server-pid [engine-pid]
  local label=$1 addr=$2 c=$3 spid=$4 epid=${5:-}
  local t=1
  ((c >= 64)) && t=2
  local s0 e0 out n
  s0=$(ticks "$spid")
  [[ -n $epid ]] && e0=$(ticks "$epid")
  threads "$spid" >"$work/t0"
  out=$({ /usr/bin/time -f 'wrkcpu %U %S' wrk -t$t -c"$c" -d"${secs}s" -s "$root/bench/mcp_load.lua" "http://$addr"; } 2>&1)
  local summary wrk
  summary=$(grep 'requests=' <<<"$out" | tail -1)
  n=$(field requests "$summary")
  wrk=$(awk -v n="$n" '/^wrkcpu/ { printf "%.1f", ($2 + $3) / n * 1e6 }' <<<"$out")
  printf 'c=%-3s %-8s %7s calls/s   µs of CPU a call: wrk %s  server %s' "$c" "$label" \
    "$(field rps "$summary")" "$wrk" "$(perCall $(($(ticks "$spid") - s0)) "$n")"
  [[ -n $epid ]] && printf '  engine %s' "$(perCall $(($(ticks "$epid") - e0)) "$n")"
  echo
  if [[ -n $epid ]]; then
    threads "$spid" >"$work/t1"
    join -a2 "$work/t0" "$work/t1" | awk -v t="$tick" -v n="$n" \
      'NF == 2 { $3 = $2; $2 = 0 } $3 > $2 { printf "        %-16s %5.1f\n", $1, ($3 - $2) / t / n * 1e6 }'
  fi
}
for a in "127.0.0.1:$port" "$baddr"; do wrk -t2 -c64 -d1s -s "$root/bench/mcp_load.lua" "http://$a" >/dev/null; done
for c in 1 8 64; do
  step ceiling "127.0.0.1:$port" "$c" "$cpid"
  step bridge "$baddr" "$c" "$bpid" "$epid"
done
