// Shared by the share tests: a private user environment (HOME and the XDG
// folders under a temporary root), the fake installation of the previous
// version, and small file helpers.
#pragma once

#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "platform/files.h"

namespace korvo::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& p, const std::string& bytes, fs::perms perms = fs::perms::owner_read |
                                                                               fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, perms);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary root holding a private home, configuration and data folder;
// the process environment points at them while the object lives, so nothing
// the code under test writes reaches the real user's folders.
class PrivateUser {
 public:
  PrivateUser()
      : root_(fs::temp_directory_path() / ("korvo-share-test-" + hexEncode(randomBytes(6)))),
        home_((fs::create_directories(root_ / "home"), root_ / "home")),
        envHome_("HOME", home_.string()),
        envConfig_("XDG_CONFIG_HOME", (root_ / "home" / ".config").string()),
        envData_("XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string()) {
    fs::create_directories(home_ / "Desktop");
  }
  ~PrivateUser() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_; }
  fs::path autostart() const { return home_ / ".config" / "autostart"; }
  fs::path desktop() const { return home_ / "Desktop"; }

 private:
  fs::path root_;
  fs::path home_;
  ScopedEnv envHome_, envConfig_, envData_;
};

// Serialises the tests that need one of the two installer ports across test
// processes (ctest runs them in parallel) and picks a port that is free.
class InstallerPortLock {
 public:
  InstallerPortLock() {
    fd_ = ::open("/tmp/korvo-share-installer-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~InstallerPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Everything under dir (and extra files) with its bytes and modification
// time: equal snapshots mean nothing was written.
using Snapshot = std::map<std::string, std::pair<std::string, fs::file_time_type>>;
inline Snapshot snapshot(const std::vector<fs::path>& roots) {
  Snapshot s;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    if (fs::is_regular_file(root, ec)) {
      s[root.string()] = {slurp(root), fs::last_write_time(root, ec)};
      continue;
    }
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) s[it->path().string()] = {slurp(it->path()), fs::last_write_time(it->path(), ec)};
      if (it->is_directory()) s[it->path().string() + "/"] = {"", fs::last_write_time(it->path(), ec)};
    }
  }
  return s;
}

inline bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

struct PanelAddress {
  std::string uiAddress;
  std::string token;
};

inline std::optional<PanelAddress> panelOf(const fs::path& dir) {
  Result<json::object> obj = parseJsonObject(slurp(dir / "instance.json"));
  if (!obj.ok()) return std::nullopt;
  PanelAddress a;
  JsonReader r(*obj);
  if (!r.str("uiAddress", &a.uiAddress).ok() || !r.str("adminToken", &a.token).ok()) return std::nullopt;
  return a;
}

inline Result<HttpClientResponse> callPanel(const PanelAddress& a, const std::string& method, const std::string& path) {
  HttpClientRequest req;
  req.method = method;
  req.url = "http://" + a.uiAddress + path;
  req.headers.set("X-Korvo-Token", a.token);
  if (method == "POST") {
    req.headers.set("Content-Type", "application/json");
    req.body = "{}";
  }
  req.timeout = std::chrono::seconds(3);
  return httpRequest(Context::background().withTimeout(std::chrono::seconds(3)), req);
}

// The version the host serving dir reports, or "" when none answers.
inline std::string servingVersion(const fs::path& dir) {
  std::optional<PanelAddress> a = panelOf(dir);
  if (!a) return "";
  Result<HttpClientResponse> res = callPanel(*a, "GET", "/api/status");
  if (!res.ok() || res->status != 200) return "";
  Result<json::object> obj = parseJsonObject(res->body);
  std::string version, owner;
  if (!obj.ok() || !JsonReader(*obj).str("version", &version).ok() || !JsonReader(*obj).str("dataDir", &owner).ok() ||
      owner != dir.string()) {
    return "";
  }
  return version;
}

// Asks the host serving dir to quit through its own control panel and waits
// until it has removed its instance.json.
inline void quitHost(const fs::path& dir) {
  std::optional<PanelAddress> a = panelOf(dir);
  if (!a) return;
  callPanel(*a, "POST", "/api/quit").error().discard();
  waitFor(std::chrono::seconds(10), [&] { return !fs::exists(dir / "instance.json"); });
}

// A stand-in for an installed host of the previous version: answers
// /api/status for its folder with version 0.2.0 and /api/quit, holds the
// MCP port, and keeps instance.json while it runs.
inline constexpr const char* kOldHostScript = R"PY(#!/usr/bin/python3
import http.server, json, os, secrets, socket, sys, threading
args = sys.argv[1:]
def flag(name):
    return args[args.index(name) + 1]
folder = flag('--data-dir')
mcp = socket.socket()
mcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
mcp.bind(('127.0.0.1', int(flag('--mcp-port'))))
mcp.listen(8)
token = secrets.token_urlsafe(32)
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path != '/api/status' or self.headers.get('X-Korvo-Token') != token:
            return self.reply(403, {'error': 'forbidden'})
        self.reply(200, {'version': '0.2.0', 'dataDir': folder})
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length') or 0))
        if self.path != '/api/quit' or self.headers.get('X-Korvo-Token') != token:
            return self.reply(403, {'error': 'forbidden'})
        self.reply(200, {'ok': True})
        threading.Thread(target=server.shutdown).start()
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
address = '127.0.0.1:%d' % server.server_address[1]
instance = os.path.join(folder, 'instance.json')
with open(instance + '.tmp', 'w') as f:
    json.dump({'adminToken': token, 'mcpAddress': '127.0.0.1:' + flag('--mcp-port'), 'uiAddress': address,
               'uiURL': 'http://' + address + '/setup#token=' + token}, f)
os.rename(instance + '.tmp', instance)
server.serve_forever()
server.server_close()
mcp.close()
os.remove(instance)
)PY";

}  // namespace korvo::testing
