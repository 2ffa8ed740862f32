// Closed-loop HTTP driver for bench/engine_load.sh; never part of the product.
//
//   bench_http_calls HOST:PORT CONCURRENCY SECONDS
//
// Keeps CONCURRENCY keep-alive connections, each with one POST of
// MCP_BENCH_BODY to MCP_BENCH_PATH (default /mcp) with the bearer
// MCP_BENCH_TOKEN in flight: one second of warm-up, then SECONDS of
// measurement; each reply sends that connection's next request at once. A
// reply that is not 200 with a "result" counts as an error. Prints the line
// of bench/latency.h, measured as bench_engine_pipes measures the bare pipes
// (from the request's write to its reply's last byte), so the two compare
// directly. Linux only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>
#include <vector>

#include "latency.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  int fd = -1;
  std::string in;
  size_t sent = 0;
  Clock::time_point start;
};

int connectTo(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The length of the first complete response in `in` (0 while incomplete,
// -1 when it cannot be read: this driver speaks only Content-Length), and
// whether it was a 200 carrying a result.
long responseLength(const std::string& in, bool& good) {
  const size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  const std::string_view head(in.data(), headEnd);
  size_t at = 0;
  long length = -1;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    if (head.size() - at > 15 && strncasecmp(head.data() + at, "content-length:", 15) == 0) {
      length = std::strtol(head.data() + at + 15, nullptr, 10);
    }
  }
  if (length < 0) return -1;
  const size_t total = headEnd + 4 + static_cast<size_t>(length);
  if (in.size() < total) return 0;
  const std::string_view body(in.data() + headEnd + 4, static_cast<size_t>(length));
  good = head.substr(0, 12) == "HTTP/1.1 200" && body.find("\"result\"") != std::string_view::npos;
  return static_cast<long>(total);
}

int run(const std::string& host, int port, int concurrency, int seconds) {
  const char* token = std::getenv("MCP_BENCH_TOKEN");
  const char* body = std::getenv("MCP_BENCH_BODY");
  const char* pathEnv = std::getenv("MCP_BENCH_PATH");
  if (token == nullptr || body == nullptr) {
    std::fprintf(stderr, "set MCP_BENCH_TOKEN and MCP_BENCH_BODY\n");
    return 2;
  }
  const std::string path = pathEnv != nullptr && *pathEnv != '\0' ? pathEnv : "/mcp";
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Length: " + std::to_string(std::strlen(body)) + "\r\n\r\n" + body;

  std::vector<Connection> conns(static_cast<size_t>(concurrency));
  for (Connection& c : conns) {
    c.fd = connectTo(host, port);
    if (c.fd < 0) {
      std::fprintf(stderr, "cannot connect to %s:%d\n", host.c_str(), port);
      return 1;
    }
  }
  const Clock::time_point begin = Clock::now();
  const Clock::time_point measureFrom = begin + std::chrono::seconds(1);
  const Clock::time_point stop = measureFrom + std::chrono::seconds(seconds);
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);
  int64_t errors = 0;
  for (Connection& c : conns) c.start = Clock::now();

  std::vector<pollfd> fds(conns.size());
  char buf[65536];
  int open = concurrency;
  while (open > 0) {
    for (size_t i = 0; i < conns.size(); ++i) {
      fds[i].fd = conns[i].fd;
      fds[i].events = conns[i].sent < request.size() ? POLLOUT : POLLIN;
      fds[i].revents = 0;
    }
    if (::poll(fds.data(), fds.size(), 10000) <= 0) {
      std::fprintf(stderr, "no progress for 10 s\n");
      return 1;
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      if (c.fd < 0 || fds[i].revents == 0) continue;
      if (c.sent < request.size()) {
        const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (n <= 0) {
          std::fprintf(stderr, "send failed: %s\n", std::strerror(errno));
          return 1;
        }
        c.sent += static_cast<size_t>(n);
        continue;
      }
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        std::fprintf(stderr, "the server closed a connection\n");
        return 1;
      }
      c.in.append(buf, static_cast<size_t>(n));
      bool good = false;
      const long length = responseLength(c.in, good);
      if (length < 0) {
        std::fprintf(stderr, "a reply without Content-Length\n");
        return 1;
      }
      if (length == 0) continue;
      const Clock::time_point now = Clock::now();
      if (c.start >= measureFrom && now <= stop) {
        latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - c.start).count());
        if (!good) ++errors;
      }
      c.in.erase(0, static_cast<size_t>(length));
      if (now >= stop) {
        ::close(c.fd);
        c.fd = -1;
        --open;
        continue;
      }
      c.sent = 0;
      c.start = now;
    }
  }
  const double elapsed = std::chrono::duration<double>(stop - measureFrom).count();
  korvo::bench::printSummary(latencies, elapsed, concurrency, errors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string address = argc == 4 ? argv[1] : "";
  const size_t colon = address.rfind(':');
  if (argc != 4 || colon == std::string::npos) {
    std::fprintf(stderr, "usage: %s HOST:PORT CONCURRENCY SECONDS\n", argv[0]);
    return 2;
  }
  return run(address.substr(0, colon), std::atoi(address.c_str() + colon + 1), std::max(1, std::atoi(argv[2])),
             std::max(1, std::atoi(argv[3])));
}
