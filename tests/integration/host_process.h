// Starts the real host binary for integration tests and talks HTTP to it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"

extern char** environ;

namespace korvo::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvo-it-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of the host binary; stdout and stderr go to files in the data dir's
// parent so tests can read them.
class HostProcess {
 public:
  HostProcess(const std::string& dataDir, std::vector<std::string> extra = {}, bool hostMode = true)
      : outPath_(dataDir + ".out"), errPath_(dataDir + ".err") {
    std::vector<std::string> args = {KORVO_BINARY};
    if (hostMode) args.push_back("--host");
    if (!dataDir.empty()) {
      args.push_back("--data-dir");
      args.push_back(dataDir);
    }
    for (auto& a : extra) args.push_back(a);
    start(args);
  }
  explicit HostProcess(std::vector<std::string> args, const std::string& outBase) : outPath_(outBase + ".out"), errPath_(outBase + ".err") {
    args.insert(args.begin(), KORVO_BINARY);
    start(args);
  }
  ~HostProcess() {
    if (pid_ > 0 && !exitStatus_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Exit status once ended within the limit; nothing otherwise.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    if (exitStatus_) return exitStatus_;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exitStatus_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  std::string stdoutText() const { return readText(outPath_); }
  std::string stderrText() const { return readText(errPath_); }

 private:
  void start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

struct Instance {
  std::string adminToken, mcpAddress, uiAddress, uiURL;
};

// Waits for instance.json of a starting host.
inline std::optional<Instance> waitInstance(const fs::path& dataDir, HostProcess& host,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string text = readText(dataDir / "instance.json");
    if (!text.empty()) {
      Result<json::object> o = parseJsonObject(text);
      if (o.ok()) {
        Instance i;
        JsonReader r(*o);
        if (r.str("adminToken", &i.adminToken).ok() && r.str("mcpAddress", &i.mcpAddress).ok() &&
            r.str("uiAddress", &i.uiAddress).ok() && r.str("uiURL", &i.uiURL).ok()) {
          return i;
        }
      }
    }
    if (host.waitExit(std::chrono::milliseconds(0))) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

struct Call {
  Call() = default;
  Call(std::string m, std::string p, std::vector<std::pair<std::string, std::string>> h = {}, std::string b = {})
      : method(std::move(m)), path(std::move(p)), headers(std::move(h)), body(std::move(b)) {}

  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline HttpClientResponse send(const std::string& addr, const Call& c) {
  HttpClientRequest req;
  req.method = c.method;
  req.url = "http://" + addr + c.path;
  for (const auto& [k, v] : c.headers) req.headers.set(k, v);
  req.body = c.body;
  req.timeout = std::chrono::seconds(20);
  Result<HttpClientResponse> res = httpRequest(Context::background(), req);
  if (!res.ok()) {
    HttpClientResponse failed;
    failed.status = -1;
    failed.body = res.error().message();
    return failed;
  }
  return std::move(res).value();
}

}  // namespace korvo::testing
