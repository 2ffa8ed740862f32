#!/usr/bin/env bash
# Start-up time of the Windows program under wine, to a control panel that
# answers /api/status, with the wine server already up (as it is between
# the test programs). Ends each run with /api/quit. Needs the prefix that
# scripts/test-windows.sh prepares.
# Usage: bench/startup_wine.sh [BUILD_DIR] [runs]   (default: build/windows, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/windows}
runs=${2:-5}
export WINEPREFIX=$build/wineprefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wineserver -p 60 </dev/null >/dev/null 2>&1 || true
"$wine" wineboot </dev/null >/dev/null 2>&1 || true

now_ns() { date +%s%N; }
times=()
for ((i = 0; i < runs; i++)); do
  data=$work/data$i
  start=$(now_ns)
  "$wine" "$build/korvo-share.exe" --host --data-dir "Z:${data//\//\\}" --ui-port 0 --mcp-port 0 --no-browser \
    </dev/null >/dev/null 2>&1 &
  pid=$!
  until [[ -s $data/instance.json ]]; do sleep 0.005; done
  addr=$(sed -n 's/.*"uiAddress":"\([^"]*\)".*/\1/p' "$data/instance.json")
  token=$(sed -n 's/.*"adminToken":"\([^"]*\)".*/\1/p' "$data/instance.json")
  until curl -fs -o /dev/null -H "X-Korvo-Token: $token" "http://$addr/api/status"; do sleep 0.005; done
  end=$(now_ns)
  times+=($(((end - start) / 1000)))
  curl -fs -o /dev/null -X POST -H "X-Korvo-Token: $token" "http://$addr/api/quit" || true
  wait "$pid" || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "korvo-share.exe under wine, start-up to answering /api/status over $runs runs:" \
  "median $((sorted[runs / 2] / 1000)) ms, min $((sorted[0] / 1000)) ms, max $((sorted[runs - 1] / 1000)) ms"
echo "size: $(stat -c %s "$build/korvo-share.exe") bytes with debug information," \
  "$(x86_64-w64-mingw32-strip -o "$work/stripped.exe" "$build/korvo-share.exe" && stat -c %s "$work/stripped.exe") stripped"
