#!/usr/bin/env bash
# Load on /mcp: tools/call through the bridge (HTTP listener, bearer check,
# policy, engine client) to the fake engine in its instant mode, side by side
# with the HTTP ceiling of the same listener (/health), the engine client
# driven directly (Engine::Call) and the bare pipes. Loopback only, a few
# seconds per step.
# Usage: bench/mcp_load.sh [build dir] [seconds per step]
# MCP_BENCH_SERVER picks another build of bench_mcp_bridge_server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
build=${1:-$root/build/release}
secs=${2:-4}
server=${MCP_BENCH_SERVER:-$build/bench_mcp_bridge_server}
engine=$build/support/fake_engine
for f in "$server" "$engine" /usr/bin/wrk; do
  [[ -x $f ]] || { echo "missing $f (build bench_mcp_bridge_server and fake_engine)" >&2; exit 1; }
done

MCP_BENCH_TOKEN=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
export MCP_BENCH_TOKEN
work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server" serve "$engine" >"$work/addr" 2>"$work/server.err" &
pid=$!
for _ in $(seq 200); do [[ -s $work/addr ]] && break; sleep 0.05; done
addr=$(head -1 "$work/addr")
[[ -n $addr ]] || { cat "$work/server.err" >&2; exit 1; }

rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
wrkThreads() { if (($1 < 2)); then echo 1; else echo 2; fi; }

# Warm up the worker pool and the allocator.
MCP_BENCH_PATH=/mcp wrk -t2 -c64 -d1s -s "$root/bench/mcp_load.lua" "http://$addr" >/dev/null

printf '%-5s %-22s %10s %9s %9s %7s %10s\n' conc path "calls/s" "p50 µs" "p99 µs" errors "rss KiB"
declare -A rps p50
for c in 1 8 64; do
  t=$(wrkThreads "$c")
  for path in /health /mcp; do
    before=$(rss)
    out=$(MCP_BENCH_PATH=$path wrk -t"$t" -c"$c" -d"${secs}s" -s "$root/bench/mcp_load.lua" "http://$addr" | tail -1)
    after=$(rss)
    rps[$c$path]=$(field rps "$out"); p50[$c$path]=$(field p50_us "$out")
    printf '%-5s %-22s %10s %9s %9s %7s %10s\n' "$c" "HTTP $path" "${rps[$c$path]}" "${p50[$c$path]}" \
      "$(field p99_us "$out")" "$(field errors "$out")" "$before→$after"
  done
  for mode in client raw; do
    out=$("$server" "$mode" "$engine" "$c" "$secs" | tail -1)
    rps[$c$mode]=$(field rps "$out"); p50[$c$mode]=$(field p50_us "$out")
    label="Engine::Call"; [[ $mode == raw ]] && label="bare pipes"
    printf '%-5s %-22s %10s %9s %9s %7s %10s\n' "$c" "$label" "${rps[$c$mode]}" "${p50[$c$mode]}" \
      "$(field p99_us "$out")" "$(field errors "$out")" "-"
  done
done
# Sustained load: resident memory after each further round at 64.
printf 'rss KiB during sustained /mcp load at 64:'
for _ in 1 2 3; do
  MCP_BENCH_PATH=/mcp wrk -t2 -c64 -d"${secs}s" -s "$root/bench/mcp_load.lua" "http://$addr" >/dev/null
  printf ' %s' "$(rss)"
done
echo
echo
echo "bridge added at concurrency 1 (p50 /mcp - p50 bare pipes): $((${p50[1/mcp]} - ${p50[1raw]})) µs"
echo "bridge added at concurrency 1 (p50 /mcp - p50 Engine::Call): $((${p50[1/mcp]} - ${p50[1client]})) µs"
awk -v m="${rps[64/mcp]}" -v h="${rps[64/health]}" \
  'BEGIN { printf "/mcp at concurrency 64: %.0f calls/s, %.0f%% of the /health ceiling\n", m, 100 * m / h }'
# The machine's load drifts between steps: alternate the two paths a few
# times and give each round's ratio, then the median.
rounds=${MCP_BENCH_ROUNDS:-5}
ratios=()
printf 'alternating rounds at 64 (/health, /mcp, ratio):'
for _ in $(seq "$rounds"); do
  h=$(field rps "$(MCP_BENCH_PATH=/health wrk -t2 -c64 -d"${secs}s" -s "$root/bench/mcp_load.lua" "http://$addr" | tail -1)")
  m=$(field rps "$(MCP_BENCH_PATH=/mcp wrk -t2 -c64 -d"${secs}s" -s "$root/bench/mcp_load.lua" "http://$addr" | tail -1)")
  r=$(awk -v m="$m" -v h="$h" 'BEGIN { printf "%.0f", 100 * m / h }')
  ratios+=("$r")
  printf ' %s/%s=%s%%' "$h" "$m" "$r"
done
echo
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "median ratio over %d rounds: %s%%\n", NR, v[int((NR + 1) / 2)] }'
