# Sourced by the benchmarks that set the bridge beside the yardstick server
# (../shared/bench/http_ceiling.cpp), with $root and $build set: builds the
# yardstick once into the build directory ($ceiling), makes the bearer both
# servers take (MCP_BENCH_TOKEN, read by bench/mcp_load.lua), and a work
# folder ($work) that goes, with every process listed in $pids, when the
# script ends.
ceiling=$build/http_ceiling
[[ -x $ceiling ]] || g++ -O2 -std=c++17 -pthread -o "$ceiling" "$root/../shared/bench/http_ceiling.cpp"
MCP_BENCH_TOKEN=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
export MCP_BENCH_TOKEN
export MCP_BENCH_PATH=/mcp
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
