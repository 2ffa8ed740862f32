// Pipe driver for bench/engine_load.sh; never part of the product.
//
//   bench_engine_pipes PID CONCURRENCY SECONDS PARAMS
//
// Starts a second copy of the running engine process PID with exactly its
// command line, environment and working directory (read from /proc), does
// the handshake the host does (initialize, notifications/initialized,
// tools/list), then keeps CONCURRENCY tools/call requests with the JSON
// object PARAMS in flight over the bare pipes for one second of warm-up and
// SECONDS of measurement: each reply sends the next request at once, as a
// keep-alive HTTP client does. Standard error is drained and dropped. Prints
// the line of bench/latency.h, and the copy's resident memory at the end on
// standard error. Linux only (it reads /proc).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "latency.h"
#include "platform/child_process.h"

namespace korvo {
namespace {

using Clock = std::chrono::steady_clock;

// The entries of a /proc file, NUL-separated unless told otherwise.
std::vector<std::string> procList(const std::string& path, char separator = '\0') {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int run(int pid, int concurrency, int seconds, const std::string& params) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> argv = procList(proc + "/cmdline");
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::read_symlink(proc + "/cwd", ec);
  if (argv.empty() || ec) {
    std::fprintf(stderr, "cannot read the command line of process %d\n", pid);
    return 1;
  }
  ChildOptions o;
  o.program = argv[0];
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = procList(proc + "/environ");
  o.workDir = cwd.string();
  o.in = o.out = o.err = ChildOptions::Stdio::kPipe;
  Result<std::unique_ptr<Child>> child = Child::start(o);
  if (!child.ok()) {
    std::fprintf(stderr, "start: %s\n", child.error().message().c_str());
    return 1;
  }
  WritePipe* in = (*child)->stdinPipe();
  ReadPipe* out = (*child)->stdoutPipe();
  std::thread drainErr([&] {
    char buf[4096];
    for (;;) {
      Result<size_t> n = (*child)->stderrPipe()->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
    }
  });

  std::string pending;
  char buf[65536];
  // The next line whose id is the given text; other lines (log
  // notifications) are skipped.
  auto awaitReply = [&](const std::string& id) -> bool {
    const std::string needle = "\"id\":\"" + id + "\"";
    for (;;) {
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const bool match = pending.find(needle) < nl;
        pending.erase(0, nl + 1);
        if (match) return true;
      }
      Result<size_t> n = out->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return false;
      pending.append(buf, *n);
    }
  };
  bool ok = in->write(R"({"jsonrpc":"2.0","id":"h-1","method":"initialize","params":{"protocolVersion":)"
                      R"("2025-11-25","capabilities":{},"clientInfo":{"name":"Korvo Commander","version":"0.2.1"}}})"
                      "\n")
                .ok() &&
            awaitReply("h-1") &&
            in->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"
                      R"({"jsonrpc":"2.0","id":"h-2","method":"tools/list","params":{}})"
                      "\n")
                .ok() &&
            awaitReply("h-2");
  if (!ok) {
    std::fprintf(stderr, "the engine copy did not complete its handshake\n");
    (*child)->kill();
    drainErr.join();
    return 1;
  }

  const Clock::time_point begin = Clock::now();
  const Clock::time_point measureFrom = begin + std::chrono::seconds(1);
  const Clock::time_point stop = measureFrom + std::chrono::seconds(seconds);
  std::unordered_map<uint64_t, Clock::time_point> sentAt;
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);
  uint64_t next = 0;
  int64_t errors = 0;
  int inFlight = 0;
  auto send = [&](int count) -> bool {
    std::string lines;
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < count; ++i) {
      const uint64_t id = ++next;
      lines += R"({"jsonrpc":"2.0","id":"b-)" + std::to_string(id) + R"(","method":"tools/call","params":)" +
               params + "}\n";
      sentAt.emplace(id, now);
      ++inFlight;
    }
    return in->write(lines).ok();
  };
  ok = send(concurrency);
  while (ok && inFlight > 0) {
    Result<size_t> n = out->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    pending.append(buf, *n);
    const Clock::time_point now = Clock::now();
    int answered = 0;
    size_t pos = 0;
    size_t nl;
    while ((nl = pending.find('\n', pos)) != std::string::npos) {
      const size_t at = pending.find("\"id\":\"b-", pos);
      if (at != std::string::npos && at < nl) {
        const uint64_t id = std::strtoull(pending.c_str() + at + 8, nullptr, 10);
        auto it = sentAt.find(id);
        if (it != sentAt.end()) {
          if (it->second >= measureFrom && now <= stop) {
            latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - it->second).count());
            if (pending.find("\"result\"", pos) > nl) ++errors;
          }
          sentAt.erase(it);
          --inFlight;
          ++answered;
        }
      }
      pos = nl + 1;
    }
    pending.erase(0, pos);
    // Each answered request is replaced by a new one until the end; one
    // write per reply, as separate clients would send them.
    for (int i = 0; i < answered && now < stop && ok; ++i) ok = send(1);
  }
  const double elapsed = std::chrono::duration<double>(std::min(Clock::now(), stop) - measureFrom).count();
  // The copy's memory after the load, for comparing launch options.
  for (const std::string& line : procList("/proc/" + std::to_string((*child)->pid()) + "/status", '\n')) {
    if (line.rfind("VmRSS:", 0) == 0) std::fprintf(stderr, "engine copy %s\n", line.c_str());
  }
  in->close();
  (*child)->kill();
  out->interrupt();
  drainErr.join();
  if (!ok || inFlight > 0) {
    std::fprintf(stderr, "the engine copy stopped answering\n");
    return 1;
  }
  bench::printSummary(latencies, elapsed, concurrency, errors);
  return 0;
}

}  // namespace
}  // namespace korvo

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PID CONCURRENCY SECONDS PARAMS\n", argv[0]);
    return 2;
  }
  return korvo::run(std::atoi(argv[1]), std::max(1, std::atoi(argv[2])), std::max(1, std::atoi(argv[3])), argv[4]);
}
