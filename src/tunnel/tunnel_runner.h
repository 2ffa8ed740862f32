// The cloudflared runner: fetches the pinned cloudflared, runs it as a quick
// tunnel (a random public address) or a named tunnel (the saved hostname and
// Tunnel Token), learns the public address from its output, publishes it as
// the ConnectionState and stops the process on request. start runs on an
// operation's thread; every other method is safe from any thread.
//
// Lock: mu_ is a leaf. It guards the process, the epoch, the cancel function
// of a start in progress and the connection; no hook ever runs while it is
// held, and callers must not hold the application's state lock when they
// call in. Threads: per process two output readers and a waiter, joined by
// the next start or by the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "tunnel/tunnel_settings.h"

namespace korvo {

// What the status reports about the tunnel.
struct ConnectionState {
  bool running = false;
  std::string url;       // public origin, "https://" + host
  std::string endpoint;  // url + "/mcp"
  std::string error;
};

// The pinned cloudflared release file of this platform.
struct CloudflaredRelease {
  std::string fileName;  // cloudflared-linux-amd64 or cloudflared-windows-amd64.exe
  std::string url;       // site + release path + fileName
  std::string sha256;    // expected digest, 64 lower-case hexadecimal characters
};
CloudflaredRelease pinnedCloudflaredRelease(std::string_view site, std::string sha256);
// This platform's release file name (cloudflared_file_posix.cc / _win.cc).
std::string cloudflaredFileName();

inline constexpr std::string_view kCloudflaredVersion = "2026.10.1";
// Longest output line taken whole; the rest of a longer one is dropped.
inline constexpr size_t kTunnelMaxLineBytes = 1024 * 1024;
inline constexpr std::string_view kRedactedToken = "[redacted tunnel token]";

// The quick-tunnel address in a box line such as
// "|  https://word-word.<domain>   |": lower-case letters and digits in groups
// joined by single hyphens, directly under domain; "" when there is none
// (also for the reserved names api and www).
std::string quickTunnelAddress(std::string_view line, std::string_view domain);

// The value of the line's "message" member when the line is a JSON object
// with a non-empty string there; otherwise the line itself.
std::string cloudflaredLogMessage(std::string_view line);

// What the runner needs of the application. Every member is required; the
// functions run on the thread that calls the runner or on its readers and
// waiter, never under the runner's lock.
struct TunnelRunnerHooks {
  std::string dataDir;            // absolute data directory
  std::string quickTunnelDomain;  // BuildSettings::quickTunnelDomain
  CloudflaredRelease release;
  // The MCP listener's address ("127.0.0.1:17322"), the origin of a quick
  // tunnel.
  std::function<std::string()> mcpAddr;
  // The saved tunnel settings and token.
  std::function<TunnelSettings()> settings;
  std::function<void(std::string_view level, std::string_view message)> log;
  std::function<void(std::string stage)> setStage;
  // Starts the tool engine (returns at once when it runs).
  std::function<Error(const Context&)> startEngine;
  // Empty while the OAuth store is usable.
  std::function<Error()> oauthPersistenceError;
  // Revokes every OAuth grant; the result is not looked at.
  std::function<Error()> revokeAll;
  // The verified download: success once a file with the digest is at path.
  std::function<Error(const Context&, const CloudflaredRelease&, const std::string& path)> download;
  // How long a start waits for the public address.
  std::chrono::milliseconds addressWait = std::chrono::seconds(50);
};

class TunnelRunner {
 public:
  explicit TunnelRunner(TunnelRunnerHooks hooks);
  // Kills a running cloudflared and joins every reader and waiter.
  ~TunnelRunner();
  TunnelRunner(const TunnelRunner&) = delete;
  TunnelRunner& operator=(const TunnelRunner&) = delete;

  // The full path of the verified executable in the data directory's
  // runtime folder; fetched only when missing or changed.
  Result<std::string> ensureCloudflared(const Context& ctx) EXCLUDES(mu_);

  // Operation work: starts the engine and cloudflared and returns once the
  // tunnel has a public address (the process keeps running), or an error.
  // Returns at once when a process is already registered. A stop meanwhile
  // ends it with the cancellation error and kills what it started.
  Error start(const Context& ctx) EXCLUDES(mu_);

  // Cancels a start in progress, kills the process, resets the connection
  // and, for a quick tunnel, revokes every grant. Later output and the
  // process's exit change nothing.
  void stop() EXCLUDES(mu_);

  ConnectionState connection() const EXCLUDES(mu_);

  struct Process;

 private:
  // Reads one output stream until it ends, logging each line with the
  // token blanked out and offering the address it finds.
  void readOutput(Process* proc, bool fromStdout, const TunnelSettings& settings);
  // Waits for the process to end, then clears it if it is still current.
  void awaitExit(const std::shared_ptr<Process>& proc, uint64_t epoch, bool named) EXCLUDES(mu_);
  // Kills the process and waits for its waiter to report the exit.
  void killAndWait(Process* proc);
  // Joins the threads of processes whose waiter has finished.
  void reapFinished() EXCLUDES(mu_);

  const TunnelRunnerHooks hooks_;

  mutable Mutex mu_;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Process> process_ GUARDED_BY(mu_);
  std::unique_ptr<Context> cancel_ GUARDED_BY(mu_);
  ConnectionState connection_ GUARDED_BY(mu_);
  // Every process started and not yet joined, the current one included.
  std::vector<std::shared_ptr<Process>> started_ GUARDED_BY(mu_);
};

}  // namespace korvo
