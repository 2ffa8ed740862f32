-- wrk script for bench/mcp_load.sh: POSTs one tools/call to /mcp with the
-- bench bearer (MCP_BENCH_TOKEN) and counts replies that are not a result.
-- MCP_BENCH_BODY replaces the message. With MCP_BENCH_PATH=/health it sends
-- plain GETs instead (the HTTP ceiling).
local path = os.getenv("MCP_BENCH_PATH") or "/mcp"
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
  if path == "/mcp" then
    wrk.method = "POST"
    wrk.path = "/mcp"
    wrk.headers["Content-Type"] = "application/json"
    wrk.headers["Authorization"] = "Bearer " .. os.getenv("MCP_BENCH_TOKEN")
    wrk.body = os.getenv("MCP_BENCH_BODY") or
               ('{"jsonrpc":"2.0","id":1,"method":"tools/call",' ..
                '"params":{"name":"read_file","arguments":{"path":"/tmp/bench.txt"}}}')
  else
    wrk.method = "GET"
    wrk.path = path
  end
  req = wrk.format()
end

function request()
  return req
end

function response(status, headers, body)
  if status ~= 200 or (path == "/mcp" and not body:find('"result"', 1, true)) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  for _, t in ipairs(threads) do errors = errors + t:get("bad") end
  local seconds = summary.duration / 1e6
  io.write(string.format("requests=%d seconds=%.2f rps=%.0f p50_us=%d p99_us=%d errors=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50), latency:percentile(99), errors))
end
