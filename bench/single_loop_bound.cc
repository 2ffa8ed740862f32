// The most a bridge of /mcp to an engine's pipes can do on this machine,
// whatever its design; never part of the product (Linux only).
//
//   bench_single_loop_bound serve ENGINE   MCP listener on 127.0.0.1:0; prints
//                                          the address, runs until SIGTERM
//
// One thread and one epoll loop do everything, as the yardstick server does
// (../shared/bench/http_ceiling.cpp): read requests, check the bearer
// (MCP_BENCH_TOKEN), write each tools/call to the engine under an id of its
// own, read the engine's replies in the same loop and answer each connection.
// Lines bound for the engine leave in one write per loop round. There is no
// thread hand-off, no JSON decoding, no deadline and no policy: what it
// reaches beside the yardstick server bounds the ratio any bridge can reach
// with the same engine (tests/support/fake_engine, run in its instant mode).
// Same command line as bench_mcp_bridge_server serve, so bench/ceiling_compare.sh
// takes it as another bridge to compare.
//
// Two settings put back one of the bridge's thread hand-offs each, to price
// it: BOUND_WORKER=1 has a second thread write the calls to the engine (the
// loop queues each call and wakes it, as a listener wakes a worker), and
// BOUND_READER=1 has a second thread read the engine's replies and hand them
// to the loop through an eventfd (as an engine client's reader does).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct Conn {
  std::string in;
  std::string out;
};

bool startsWithNoCase(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
}

void appendReply(std::string& out, int status, std::string_view reason, std::string_view body) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
}

// Blocking writes on a thread of their own: the loop hands each round's
// calls over and wakes the thread when it sleeps.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd), thread_([this] { run(); }) { thread_.detach(); }
  void hand(std::string& lines) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      queued_ += lines;
      wake = sleeping_;
    }
    lines.clear();
    if (wake) cv_.notify_one();
  }

 private:
  void run() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        sleeping_ = true;
        cv_.wait(lock, [this] { return !queued_.empty(); });
        sleeping_ = false;
        batch.swap(queued_);
      }
      for (size_t at = 0; at < batch.size();) {
        const ssize_t w = write(fd_, batch.data() + at, batch.size() - at);
        if (w <= 0) {
          std::perror("write to engine");
          std::exit(1);
        }
        at += static_cast<size_t>(w);
      }
      batch.clear();
    }
  }

  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string queued_;
  bool sleeping_ = false;
  std::thread thread_;
};

// Blocking reads on a thread of their own: what arrives is handed to the
// loop, which is woken through an eventfd when nothing was waiting yet.
class Reader {
 public:
  Reader(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd), thread_([this] { run(); }) { thread_.detach(); }
  void take(std::string& into) {
    uint64_t n;
    (void)!read(wakeFd_, &n, sizeof n);
    std::lock_guard lock(mu_);
    into += arrived_;
    arrived_.clear();
  }

 private:
  void run() {
    char buf[65536];
    for (;;) {
      const ssize_t r = read(fd_, buf, sizeof buf);
      if (r <= 0) std::exit(r == 0 ? 0 : 1);
      bool wake = false;
      {
        std::lock_guard lock(mu_);
        wake = arrived_.empty();
        arrived_.append(buf, static_cast<size_t>(r));
      }
      const uint64_t one = 1;
      if (wake) (void)!write(wakeFd_, &one, sizeof one);
    }
  }

  const int fd_;
  const int wakeFd_;
  std::mutex mu_;
  std::string arrived_;
  std::thread thread_;
};

class Bound {
 public:
  Bound(std::string auth, int toEngine, int fromEngine)
      : auth_(std::move(auth)), toEngine_(toEngine), fromEngine_(fromEngine) {}

  void run(int listener) {
    ep_ = epoll_create1(0);
    watch(listener, EPOLLIN, EPOLL_CTL_ADD);
    if (const char* w = std::getenv("BOUND_WORKER"); w != nullptr && *w == '1') {
      fcntl(toEngine_, F_SETFL, 0);
      writer_ = std::make_unique<Writer>(toEngine_);
    }
    if (const char* r = std::getenv("BOUND_READER"); r != nullptr && *r == '1') {
      fcntl(fromEngine_, F_SETFL, 0);
      wakeFd_ = eventfd(0, EFD_NONBLOCK);
      reader_ = std::make_unique<Reader>(fromEngine_, wakeFd_);
      watch(wakeFd_, EPOLLIN, EPOLL_CTL_ADD);
    } else {
      watch(fromEngine_, EPOLLIN, EPOLL_CTL_ADD);
    }
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener) {
          accept(listener);
        } else if (fd == fromEngine_) {
          if (!readEngine()) return;
        } else if (fd == wakeFd_) {
          reader_->take(fromEngineBuf_);
          routeReplies();
        } else if (fd == toEngine_) {
          flushEngine();
        } else {
          serve(fd, events[i].events);
        }
      }
      flushEngine();
      for (int fd : touched_) flushConn(fd);
      touched_.clear();
    }
  }

 private:
  void watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(ep_, op, fd, &ev);
  }

  void accept(int listener) {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      watch(fd, EPOLLIN, EPOLL_CTL_ADD);
      conns_[fd];
    }
  }

  void serve(int fd, uint32_t events) {
    Conn& c = conns_[fd];
    bool dead = false;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
      char buf[65536];
      for (;;) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) {
          c.in.append(buf, static_cast<size_t>(r));
          if (static_cast<size_t>(r) < sizeof buf) break;
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) dead = true;
        break;
      }
      if (!dead) parse(fd, c);
    }
    if (dead) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      conns_.erase(fd);  // replies still to come find no connection
      return;
    }
    touched_.push_back(fd);
  }

  // Every complete request buffered: /mcp goes to the engine, the rest is
  // answered at once.
  void parse(int fd, Conn& c) {
    size_t pos = 0;
    for (;;) {
      const size_t headEnd = c.in.find("\r\n\r\n", pos);
      if (headEnd == std::string::npos) break;
      std::string_view head(c.in.data() + pos, headEnd - pos);
      const size_t lineEnd = std::min(head.find("\r\n"), head.size());
      const std::string_view requestLine = head.substr(0, lineEnd);
      size_t length = 0;
      bool authed = false;
      for (size_t p = lineEnd + 2; p < head.size();) {
        size_t e = head.find("\r\n", p);
        if (e == std::string_view::npos) e = head.size();
        std::string_view h = head.substr(p, e - p);
        if (startsWithNoCase(h, "content-length:")) {
          length = std::strtoul(std::string(h.substr(15)).c_str(), nullptr, 10);
        } else if (startsWithNoCase(h, "authorization:")) {
          h.remove_prefix(14);
          while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
          authed = h == auth_;
        }
        p = e + 2;
      }
      const size_t total = headEnd + 4 + length;
      if (c.in.size() < total) break;
      const std::string_view body(c.in.data() + headEnd + 4, length);
      if (requestLine.rfind("POST /mcp ", 0) != 0) {
        appendReply(c.out, 404, "Not Found", "");
      } else if (!authed) {
        appendReply(c.out, 401, "Unauthorized", "");
      } else {
        forward(fd, c, body);
      }
      pos = total;
    }
    c.in.erase(0, pos);
  }

  // The call's params go to the engine under the bridge's own id; the
  // connection is found again by that id.
  void forward(int fd, Conn& c, std::string_view body) {
    const size_t at = body.find("\"params\":");
    const size_t last = body.rfind('}');
    if (at == std::string_view::npos || last == std::string_view::npos || last <= at) {
      appendReply(c.out, 400, "Bad Request", "");
      return;
    }
    const uint64_t id = ++seq_;
    toEngineBuf_ += R"({"jsonrpc":"2.0","id":"b)";
    toEngineBuf_ += std::to_string(id);
    toEngineBuf_ += R"(","method":"tools/call",)";
    toEngineBuf_.append(body.substr(at, last - at));
    toEngineBuf_ += "}\n";
    calls_[id] = fd;
  }

  void flushEngine() {
    if (writer_) {
      if (!toEngineBuf_.empty()) writer_->hand(toEngineBuf_);
      return;
    }
    while (!toEngineBuf_.empty()) {
      const ssize_t w = write(toEngine_, toEngineBuf_.data(), toEngineBuf_.size());
      if (w > 0) {
        toEngineBuf_.erase(0, static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EAGAIN) break;
      std::perror("write to engine");
      std::exit(1);
    }
    const bool wantOut = !toEngineBuf_.empty();
    if (wantOut != engineOutWatched_) {
      watch(toEngine_, EPOLLOUT, wantOut ? EPOLL_CTL_ADD : EPOLL_CTL_DEL);
      engineOutWatched_ = wantOut;
    }
  }

  bool readEngine() {
    char buf[65536];
    for (;;) {
      const ssize_t r = read(fromEngine_, buf, sizeof buf);
      if (r > 0) {
        fromEngineBuf_.append(buf, static_cast<size_t>(r));
        if (static_cast<size_t>(r) < sizeof buf) break;
        continue;
      }
      if (r == 0) return false;
      if (errno == EAGAIN || errno == EINTR) break;
      return false;
    }
    routeReplies();
    return true;
  }

  void routeReplies() {
    size_t start = 0;
    for (size_t nl; (nl = fromEngineBuf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(fromEngineBuf_.data() + start, nl - start);
      const size_t at = line.find(R"("id":"b)");
      if (at == std::string_view::npos) continue;
      const uint64_t id = std::strtoull(line.data() + at + 7, nullptr, 10);
      auto call = calls_.find(id);
      if (call == calls_.end()) continue;
      const int fd = call->second;
      calls_.erase(call);
      auto conn = conns_.find(fd);
      if (conn == conns_.end()) continue;
      appendReply(conn->second.out, 200, "OK", line);
      touched_.push_back(fd);
    }
    fromEngineBuf_.erase(0, start);
  }

  void flushConn(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end() || it->second.out.empty()) return;
    Conn& c = it->second;
    const ssize_t w = write(fd, c.out.data(), c.out.size());
    if (w > 0) c.out.erase(0, static_cast<size_t>(w));
    // The loads this serves never fill a socket's buffer; a reply that does
    // not go whole ends the connection rather than being tracked.
    if (!c.out.empty()) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      conns_.erase(it);
    }
  }

  const std::string auth_;
  const int toEngine_;
  const int fromEngine_;
  int ep_ = -1;
  std::unordered_map<int, Conn> conns_;
  std::unordered_map<uint64_t, int> calls_;
  std::vector<int> touched_;
  std::string toEngineBuf_;
  std::string fromEngineBuf_;
  bool engineOutWatched_ = false;
  uint64_t seq_ = 0;
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<Reader> reader_;
  int wakeFd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const char* token = std::getenv("MCP_BENCH_TOKEN");
  if (argc != 3 || std::string_view(argv[1]) != "serve" || token == nullptr) {
    std::fprintf(stderr, "usage: MCP_BENCH_TOKEN=... %s serve ENGINE\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    setenv("FAKE_ENGINE_MODE", "instant", 1);
    execl(argv[2], argv[2], static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  fcntl(out[0], F_SETFL, O_NONBLOCK);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1024) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  Bound(std::string("Bearer ") + token, in[1], out[0]).run(listener);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
