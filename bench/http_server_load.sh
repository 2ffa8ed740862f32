#!/bin/sh
# Drives bench_http_server_load with wrk: keep-alive POSTs of a small JSON
# body at concurrency 1, 8 and 64, a few seconds each. Prints wrk's figures
# (requests/s and latency percentiles).
# Usage: bench/http_server_load.sh [build dir (default build/release)] [seconds per run (default 4)]
set -eu
build=${1:-$(dirname "$0")/../build/release}
secs=${2:-4}
bin=$build/bench_http_server_load
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "build the target bench_http_server_load first" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
wrk.headers["Content-Type"] = "application/json"
LUA

"$bin" $((secs * 3 + 10)) > "$work/server.out" &
pid=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do
  grep -qs listening "$work/server.out" && break
  sleep 0.2
done
url=$(sed -n 's/^listening //p' "$work/server.out")
[ -n "$url" ] || { echo "server did not start" >&2; exit 1; }

for c in 1 8 64; do
  t=$([ "$c" -ge 2 ] && echo 2 || echo 1)
  echo "== concurrency $c (wrk -t$t -c$c -d${secs}s)"
  wrk -t"$t" -c"$c" -d"${secs}s" --latency -s "$work/post.lua" "$url" |
    grep -E "Requests/sec|Latency  |50%|90%|99%|requests in|Socket errors|Non-2xx"
done
