#!/usr/bin/env bash
# Start-up time to a listening control panel and idle resident memory of the
# host. Usage: bench/startup.sh [path/to/korvo-share] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/korvo-share}
runs=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }
times=()
rss=""
for ((i = 0; i < runs; i++)); do
  data=$work/data$i
  start=$(now_ns)
  "$bin" --host --data-dir "$data" --ui-port 0 --mcp-port 0 >/dev/null 2>&1 &
  pid=$!
  until [[ -f $data/instance.json ]]; do sleep 0.002; done
  addr=$(sed -n 's/.*"uiAddress":"\([^"]*\)".*/\1/p' "$data/instance.json")
  token=$(sed -n 's/.*"adminToken":"\([^"]*\)".*/\1/p' "$data/instance.json")
  until curl -fs -o /dev/null -H "X-Korvo-Token: $token" "http://$addr/api/status"; do sleep 0.002; done
  end=$(now_ns)
  times+=($(((end - start) / 1000)))
  if ((i == runs - 1)); then
    sleep 2
    rss=$(ps -o rss= -p "$pid" | tr -d ' ')
  fi
  kill -TERM "$pid"
  wait "$pid" || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "start-up to answering /api/status over $runs runs: median $((sorted[runs / 2] / 1000)) ms, min $((sorted[0] / 1000)) ms, max $((sorted[runs - 1] / 1000)) ms"
echo "idle resident memory after 2 s: ${rss} KiB"
