#!/usr/bin/env bash
# Installs what is missing, builds, and starts the host on the default data
# directory, then prints the control-panel link. Extra arguments go to the
# host (for example --ui-port 0 or --data-dir DIR). Ctrl+C ends the host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build/host" -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF
browser=true
if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]] && command -v xdg-open >/dev/null; then
  browser=false  # the host opens the page itself
fi
"$root/build/host/korvo-share" --host --no-browser=$browser "$@" &
host=$!
trap 'kill -TERM $host 2>/dev/null; wait $host' INT TERM
data=${XDG_DATA_HOME:-$HOME/.local/share}/KorvoShare
for ((i = 0; i < $#; i++)); do :; done
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --data-dir=*|-data-dir=*) data=${args[i]#*=} ;;
    --data-dir|-data-dir) data=${args[i+1]:-$data} ;;
  esac
done
for _ in $(seq 50); do
  [[ -f $data/instance.json ]] && break
  kill -0 $host 2>/dev/null || break
  sleep 0.1
done
if [[ -f $data/instance.json ]]; then
  link=$(sed -n 's/.*"uiURL":"\([^"]*\)".*/\1/p' "$data/instance.json")
  echo "Control panel: $link"
fi
wait $host
