// Starts the real host binary for integration tests and talks HTTP to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "base/codec.h"
#include "base/crypto.h"
#include "base/mutex.h"
#include "platform/child_process.h"
#include "base/http.h"
#include "base/json.h"

namespace korvo::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("korvo-it-" + hexEncode(randomBytes(6)));
    fs::create_directories(path_);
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

// One run of the host binary, started through the platform's child
// processes (so on Windows it sits in a kill-on-close job of its own); its
// standard output and error are collected by two threads.
class HostProcess {
 public:
  HostProcess(const std::string& dataDir, std::vector<std::string> extra = {}, bool hostMode = true) {
    std::vector<std::string> args;
    if (hostMode) args.push_back("--host");
    if (!dataDir.empty()) {
      args.push_back("--data-dir");
      args.push_back(dataDir);
    }
    for (auto& a : extra) args.push_back(a);
    start(args);
  }
  // outBase names nothing any more: the output is kept in memory.
  explicit HostProcess(std::vector<std::string> args, const std::string& /*outBase*/) { start(args); }
  ~HostProcess() {
    if (child_ && !exitStatus_) child_->kill();  // a host still running ends with its job
    finishOutput();
    child_.reset();
  }

  int64_t pid() const { return child_ ? child_->pid() : -1; }

  // Exit status once ended within the limit; nothing otherwise.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    if (exitStatus_) return exitStatus_;
    if (!child_) return -1;
    Result<int> code = child_->wait(Context::background().withTimeout(limit));
    if (!code.ok()) return std::nullopt;
    exitStatus_ = *code;
    finishOutput();
    return exitStatus_;
  }

#ifndef _WIN32
  void signal(int sig) { ::kill(static_cast<pid_t>(pid()), sig); }
#endif
  std::string stdoutText() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return out_;
  }
  std::string stderrText() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return err_;
  }

 private:
  void start(const std::vector<std::string>& args) {
    ChildOptions o;
    o.program = KORVO_BINARY;
    o.args = args;
    o.out = ChildOptions::Stdio::kPipe;
    o.err = ChildOptions::Stdio::kPipe;
    Result<std::unique_ptr<Child>> child = Child::start(o);
    if (!child.ok()) {
      exitStatus_ = -1;
      MutexLock lock(&mu_);
      err_ = child.error().message();
      return;
    }
    child_ = std::move(child).value();
    outReader_ = std::thread([this] { drain(child_->stdoutPipe(), &out_); });
    errReader_ = std::thread([this] { drain(child_->stderrPipe(), &err_); });
  }

  void drain(ReadPipe* pipe, std::string* text) {
    char buf[4096];
    for (;;) {
      Result<size_t> n = pipe->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      MutexLock lock(&mu_);
      text->append(buf, *n);
#ifdef _WIN32
      // Windows programs end their lines with CRLF; the tests compare LF.
      for (size_t at = text->find("\r\n"); at != std::string::npos; at = text->find("\r\n", at)) text->erase(at, 1);
#endif
    }
    MutexLock lock(&mu_);
    ++drained_;
    drainedCv_.notifyAll();
  }

  // Once the host has ended its output ends too, unless a process it started
  // still holds the pipes (wine's desktop process, started on the first use
  // of a window function, inherits them): after a grace period the reads
  // are interrupted, keeping what arrived.
  void finishOutput() EXCLUDES(mu_) {
    if (!child_) return;
    {
      MutexLock lock(&mu_);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (drained_ < 2 && drainedCv_.waitUntil(&mu_, until)) {
      }
    }
    child_->stdoutPipe()->interrupt();
    child_->stderrPipe()->interrupt();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  std::unique_ptr<Child> child_;
  mutable Mutex mu_;
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  int drained_ GUARDED_BY(mu_) = 0;
  CondVar drainedCv_;
  std::thread outReader_;
  std::thread errReader_;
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
