#!/usr/bin/env bash
# The real engine behind the host, against the same engine over its bare
# pipes. The product binary runs in host mode with the installed engine;
# `tools/call list_directory` of a folder of 20 files goes through its /mcp
# (bench_http_calls, keep-alive) and, alternating in the same run, through
# bench_engine_pipes, which starts a second copy of the host's engine with
# exactly its command line, environment and working directory and drives its
# pipes by hand. Both drivers measure each call the same way (from its
# request's write to its reply) and print calls/s, p50, p99, p99.9, the
# slowest call and the p99 wrk would print for the same calls (see
# bench/latency.h: wrk adds made-up calls for every long pause, so an
# engine's garbage-collection pause of 60 ms turns a 3 ms p99 into 30 ms;
# compare wrk figures only with wrk figures). The medians over the rounds
# end the output, with the host's idle resident memory before and after.
#
#   bench/engine_load.sh [build dir] [seconds per step] [rounds]
#
# The engine is installed from the npm registry into a temporary data
# directory first (about a minute); KORVO_BENCH_DATA_DIR=DIR keeps and
# reuses one. Needs wrk (Debian package wrk, for the warm-up) and the
# Node.js of scripts/prepare-node.sh. Loopback only.
#
# Profiling the host during a step: `perf` comes with Debian's linux-perf
# package (apt-get install linux-perf); for example
#   perf record -g -p HOSTPID -- sleep 5
# while a step runs (the script prints the host's pid).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=$(realpath "${1:-$root/build/release}")
secs=${2:-5}
rounds=${3:-3}
bin=${KORVO_BENCH_BIN:-$build/korvo-share}
pipes=$build/bench_engine_pipes
calls=$build/bench_http_calls
for f in "$bin" "$pipes" "$calls" /usr/bin/wrk; do
  [[ -x $f ]] || { echo "missing $f (build korvo-share, bench_engine_pipes and bench_http_calls; apt-get install wrk)" >&2; exit 1; }
done
node=$("$root/scripts/prepare-node.sh")

work=$(mktemp -d)
data=${KORVO_BENCH_DATA_DIR:-$work/data}
pid=""
cleanup() {
  quitHost
  rm -rf "$work"
}
trap cleanup EXIT

startHost "$bin" "$data" "$node"
api() { curl -sf -X "$1" -H "X-Korvo-Token: $admin" -H 'Content-Type: application/json' "http://$ui$2" ${3:+-d "$3"}; }
status() { api GET /api/status; }
setupRunning() { status | tr -d '\n' | grep -o '"setup":{[^}]*}' | grep -q '"running":true'; }

if ! status | grep -q '"installed":true'; then
  echo "installing the engine once (npm registry)..." >&2
  api POST /api/install '{}' >/dev/null
  sleep 1
  while setupRunning; do sleep 1; done
else
  api POST /api/start '{}' >/dev/null
  sleep 1
  while setupRunning; do sleep 0.3; done
fi
status | grep -q '"running":true,"toolCount"' || { echo "the engine did not start" >&2; status >&2; exit 1; }

findEngine() {
  enginePid=""
  for p in $(ps -o pid= --ppid "$pid"); do
    if tr '\0' ' ' <"/proc/$p/cmdline" | grep -q 'dist/index.js'; then enginePid=$p; fi
  done
}
findEngine
[[ -n $enginePid ]] || { echo "no engine process under the host" >&2; exit 1; }

workspace=$(sed -n 's/.*"workspaceDir":"\([^"]*\)".*/\1/p' <<<"$(status)")
listed=$workspace/bench-listing
mkdir -p "$listed"
for i in $(seq -w 1 20); do printf 'file %s\n' "$i" >"$listed/file-$i.txt"; done
params="{\"name\":\"list_directory\",\"arguments\":{\"path\":\"$listed\"}}"
export MCP_BENCH_TOKEN=$(api GET /api/token | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
export MCP_BENCH_BODY="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":$params}"
export MCP_BENCH_PATH=/mcp

rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
# The engine's heap grows with the calls it serves, and so do its
# garbage-collection pauses; the pipe driver starts a fresh copy for every
# step, so the host's engine is restarted before each host step too.
restartEngine() {
  api POST /api/stop '{}' >/dev/null
  while setupRunning; do sleep 0.1; done
  api POST /api/start '{}' >/dev/null
  for _ in $(seq 300); do
    status | grep -q '"running":true,"toolCount"' && ! setupRunning && break
    sleep 0.1
  done
  findEngine
  [[ -n $enginePid ]] || { echo "the engine did not come back" >&2; status >&2; exit 1; }
  # Every start issues a new bearer.
  MCP_BENCH_TOKEN=$(api GET /api/token | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
}
hostRun() { "$calls" "$mcp" "$1" "$secs"; }
pipeRun() { "$pipes" "$enginePid" "$1" "$secs" "$params" 2> >(grep -v '^engine copy VmRSS' >&2); }

sleep 2
idleBefore=$(rss)
echo "host pid $pid, engine pid $enginePid, idle host RSS ${idleBefore} KiB"
# Warm-up of both paths.
wrk -t1 -c8 -d2s -s "$root/bench/mcp_load.lua" "http://$mcp" >/dev/null

row='%-6s %-5s %-6s %8s %8s %8s %8s %8s %9s %6s\n'
printf "$row" round conc path "calls/s" "p50 µs" "p99 µs" "p99.9 µs" "max µs" "wrk p99" errors
declare -A all
for r in $(seq "$rounds"); do
  for c in 1 8; do
    # Alternate which path goes first, so a drift in the machine's load
    # does not always favour one.
    order=(host pipes)
    ((r % 2 == 0)) && order=(pipes host)
    for path in "${order[@]}"; do
      if [[ $path == host ]]; then
        restartEngine
        out=$(hostRun "$c")
      else
        out=$(pipeRun "$c")
      fi
      printf "$row" "$r" "$c" "$path" "$(field rps "$out")" "$(field p50_us "$out")" "$(field p99_us "$out")" \
        "$(field p999_us "$out")" "$(field max_us "$out")" "$(field wrk_p99_us "$out")" "$(field errors "$out")"
      all[$c$path]+="$(field rps "$out") $(field p50_us "$out") $(field p99_us "$out") $(field wrk_p99_us "$out");"
    done
  done
done
sleep 3
idleAfter=$(rss)

median() { tr ';' '\n' | awk -v k="$1" 'NF { print $k }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo
echo "medians over $rounds rounds (calls/s, p50 µs, p99 µs, wrk's p99 µs) and the host's p99 over the pipes' p99:"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
for c in 1 8; do
  h=${all[${c}host]}
  p=${all[${c}pipes]}
  printf 'c=%-3s host %6s %7s %7s %7s   pipes %6s %7s %7s %7s   p99 ratio %s (wrk-style %s)\n' "$c" \
    "$(median 1 <<<"$h")" "$(median 2 <<<"$h")" "$(median 3 <<<"$h")" "$(median 4 <<<"$h")" \
    "$(median 1 <<<"$p")" "$(median 2 <<<"$p")" "$(median 3 <<<"$p")" "$(median 4 <<<"$p")" \
    "$(ratio "$(median 3 <<<"$h")" "$(median 3 <<<"$p")")" "$(ratio "$(median 4 <<<"$h")" "$(median 4 <<<"$p")")"
done
echo "host resident memory, idle with its engine client: ${idleBefore} KiB before the load, ${idleAfter} KiB 3 s after"
