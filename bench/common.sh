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

# startServer SERVER: runs "SERVER serve <fake engine>" (the bench servers'
# common command line, with $build set) and waits for the address it prints;
# sets $server_pid (also added to $pids) and $server_addr.
startServer() {
  "$1" serve "$build/support/fake_engine" >"$work/addr" 2>/dev/null &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 200); do [[ -s $work/addr ]] && break; sleep 0.05; done
  server_addr=$(head -1 "$work/addr")
  rm -f "$work/addr"
}
