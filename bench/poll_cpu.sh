#!/usr/bin/env bash
# Host CPU time (user + system, from /proc/<pid>/stat) spent per status poll
# of the control panel, over 1,000 polls on one kept-alive connection. Two
# states: a fresh host (empty log, no engine), and a busy one (300 log
# entries and 20 tools of a running engine: the fake engine behind the
# Node.js stand-in of tests/support).
#
#   bench/poll_cpu.sh [path/to/korvo-share] [polls]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/release/korvo-share}")
polls=${2:-1000}
fake=$(dirname "$bin")/support/fake_engine
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
tick=$(getconf CLK_TCK)

cpu_ticks() { # utime + stime of a pid, in clock ticks
  local stat
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }  # fields after the command name
  read -r -a f <<<"$stat"
  echo $((f[11] + f[12]))
}

start_host() { # data dir; sets pid, addr, token
  "$bin" --host --no-browser --data-dir "$1" --ui-port 0 --mcp-port 0 >/dev/null 2>&1 &
  pid=$!
  until [[ -f $1/instance.json ]]; do sleep 0.01; done
  addr=$(sed -n 's/.*"uiAddress":"\([^"]*\)".*/\1/p' "$1/instance.json")
  token=$(sed -n 's/.*"adminToken":"\([^"]*\)".*/\1/p' "$1/instance.json")
  until curl -fs -o /dev/null -H "X-Korvo-Token: $token" "http://$addr/api/status"; do sleep 0.01; done
}

measure() { # label
  local cfg=$work/curl.cfg
  {
    echo "header = \"X-Korvo-Token: $token\""
    for ((i = 0; i < polls; i++)); do
      echo "url = \"http://$addr/api/status\""
      echo "output = \"/dev/null\""
    done
  } >"$cfg"
  local size
  size=$(curl -fs -H "X-Korvo-Token: $token" "http://$addr/api/status" | wc -c)
  local before after t0 t1
  before=$(cpu_ticks "$pid")
  t0=$(date +%s%N)
  curl -fs --config "$cfg"
  t1=$(date +%s%N)
  after=$(cpu_ticks "$pid")
  local us=$(((after - before) * 1000000 / tick / polls))
  echo "$1: status document $size bytes; $polls polls in $(((t1 - t0) / 1000000)) ms wall; host CPU $(((after - before) * 1000 / tick)) ms, ${us} µs per poll (tick $((1000 / tick)) ms)"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

start_host "$work/fresh"
measure "fresh host"

if [[ -x $fake ]]; then
  data=$work/busy
  mkdir -p "$data/engine" "$work/node/bin" "$work/node/lib/node_modules/npm/bin"
  : >"$data/engine/.korvo-ready"
  : >"$work/node/lib/node_modules/npm/bin/npm-cli.js"
  cp "$root/tests/support/node_stand_in.sh" "$work/node/bin/node"
  printf '{"fileWritesEnabled": true, "shellEnabled": true}' >"$data/settings.json"
  for ((i = 0; i < 320; i++)); do echo "engine output line $i with some ordinary text in it"; done >"$work/stderr.txt"
  names=(get_config read_file read_multiple_files list_directory get_file_info start_search
    get_more_search_results stop_search list_searches list_sessions list_processes get_usage_stats
    get_recent_tool_calls write_file edit_block create_directory move_file write_pdf start_process
    interact_with_process)
  tools=$(for n in "${names[@]}"; do
    printf '{"name":"%s","description":"Tool %s: a description of a few sentences, as the engine gives them, with enough words to be realistic in size.","inputSchema":{"type":"object","properties":{"path":{"type":"string"}}}}\n' "$n" "$n"
  done | paste -sd, -)
  PATH="$work/node/bin:$PATH" KORVO_FAKE_ENGINE=$fake KORVO_ENGINE_STDERR=$work/stderr.txt \
    FAKE_ENGINE_TOOLS="[$tools]" start_host "$data"
  curl -fs -o /dev/null -X POST -H "X-Korvo-Token: $token" -H 'Content-Type: application/json' -d '{}' "http://$addr/api/start"
  for ((i = 0; i < 300; i++)); do
    doc=$(curl -fs -H "X-Korvo-Token: $token" "http://$addr/api/status")
    [[ $doc == *'"running":true,"toolCount":20'* ]] && break
    sleep 0.1
  done
  [[ $doc == *'"running":true,"toolCount":20'* ]] || { echo "the engine did not start" >&2; exit 1; }
  measure "running engine, 20 tools, 300 log entries"
else
  echo "no fake engine at $fake: busy state skipped"
fi
