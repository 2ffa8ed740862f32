# Sourced by the benchmark scripts.
# field KEY LINE: the value of KEY=value in a summary line (bench/latency.h,
# bench/mcp_load.lua), matched as a whole key, so that p99_us is never read
# out of wrk_p99_us.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }

# benchSession: the bearer the bench servers take (MCP_BENCH_TOKEN, read by
# bench/mcp_load.lua), a work folder ($work) that goes, with every process
# listed in $pids, when the script ends.
benchSession() {
  MCP_BENCH_TOKEN=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
  export MCP_BENCH_TOKEN
  export MCP_BENCH_PATH=/mcp
  work=$(mktemp -d)
  pids=()
  trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
}

# startServer SERVER [WRAPPER...]: runs "SERVER serve <fake engine>" (the
# bench servers' common command line, with $build set), under WRAPPER when
# given (a profiler's command line), and waits for the address it prints;
# sets $server_pid (also added to $pids) and $server_addr.
startServer() {
  local server=$1
  shift
  "$@" "$server" serve "$build/support/fake_engine" >"$work/addr" 2>/dev/null &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 200); do [[ -s $work/addr ]] && break; sleep 0.05; done
  server_addr=$(head -1 "$work/addr")
  rm -f "$work/addr"
}

# startHost BIN DATA NODE: the program in host mode on the data directory
# DATA, with the Node.js at NODE first on PATH and a private HOME under
# $work, as the end-to-end tests run it; returns once it has written its
# instance file, with $pid, $ui, $mcp and $admin set. quitHost asks it to
# quit through the control panel and waits (TERM after 10 s).
startHost() {
  rm -rf "$work/home" "$work/config"
  mkdir -p "$2" "$work/home" "$work/config"
  rm -f "$2/instance.json"
  PATH="$(dirname "$3"):$PATH" HOME=$work/home XDG_CONFIG_HOME=$work/config SHELL=/bin/bash \
    XDG_DATA_HOME='' XDG_CACHE_HOME='' \
    "$1" --host --data-dir "$2" --ui-port 0 --mcp-port 0 --no-browser >"$work/host.out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do [[ -s $2/instance.json ]] && break; sleep 0.05; done
  local inst
  inst=$(cat "$2/instance.json")
  ui=$(sed -n 's/.*"uiAddress":"\([^"]*\)".*/\1/p' <<<"$inst")
  mcp=$(sed -n 's/.*"mcpAddress":"\([^"]*\)".*/\1/p' <<<"$inst")
  admin=$(sed -n 's/.*"adminToken":"\([^"]*\)".*/\1/p' <<<"$inst")
}
quitHost() {
  [[ -n ${pid:-} ]] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    curl -s -o /dev/null -X POST -H "X-Korvo-Token: $admin" "http://$ui/api/quit" || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  pid=""
}
