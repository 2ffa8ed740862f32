# Sourced by the benchmark scripts.
# field KEY LINE: the value of KEY=value in a summary line (bench/latency.h,
# bench/mcp_load.lua), matched as a whole key, so that p99_us is never read
# out of wrk_p99_us.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
