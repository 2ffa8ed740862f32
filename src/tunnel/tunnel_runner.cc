#include "tunnel/tunnel_runner.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process_env.h"

namespace korvo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmptyConfigFile = "cloudflared-empty.yml";
constexpr std::string_view kRegistered = "Registered tunnel connection";

// Runs fn when the scope ends.
template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One or more groups of lower-case letters and digits joined by single
// hyphens.
bool isQuickTunnelName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (isLowerAlnum(name[i])) continue;
    if (name[i] != '-' || name[i + 1] == '-') return false;
  }
  return true;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Splits a stream into lines: a line feed ends a line and a carriage return
// before it is dropped. A line longer than kTunnelMaxLineBytes is cut there
// and the rest of it, up to its line feed, is read and dropped: the stream
// is drained to its end whatever it carries.
class LineSplitter {
 public:
  template <class Emit>
  void feed(std::string_view chunk, Emit&& emit) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!dropping_) {
        const size_t room = kTunnelMaxLineBytes - line_.size();
        line_.append(part.substr(0, room));
        if (part.size() > room || (nl == std::string_view::npos && line_.size() == kTunnelMaxLineBytes)) {
          dropping_ = true;
          emit(line_, true);
          line_.clear();
        }
      }
      if (nl == std::string_view::npos) return;
      if (!dropping_) {
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        emit(line_, false);
        line_.clear();
      }
      dropping_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line when the stream ended without a line feed.
  template <class Emit>
  void finish(Emit&& emit) {
    if (!dropping_ && !line_.empty()) emit(line_, false);
    line_.clear();
  }

 private:
  std::string line_;
  bool dropping_ = false;  // inside an over-long line, until its line feed
};

std::vector<std::string> cloudflaredArgs(const std::string& configPath, bool named, const std::string& mcpAddr) {
  std::vector<std::string> args = {"tunnel",   "--config",  configPath,    "--no-autoupdate", "--protocol",
                                   "http2",    "--metrics", "127.0.0.1:0", "--loglevel",      "info"};
  if (named) {
    args.emplace_back("run");
  } else {
    args.emplace_back("--url");
    args.push_back("http://" + mcpAddr);
  }
  return args;
}

}  // namespace

CloudflaredRelease pinnedCloudflaredRelease(std::string_view site, std::string sha256) {
  CloudflaredRelease r;
  r.fileName = cloudflaredFileName();
  r.url = std::string(site) + "/cloudflare/cloudflared/releases/download/" + std::string(kCloudflaredVersion) + "/" +
          r.fileName;
  r.sha256 = std::move(sha256);
  return r;
}

std::string quickTunnelAddress(std::string_view line, std::string_view domain) {
  // Read from the end: optional blanks, the closing bar, blanks, the
  // address, blanks and the opening bar.
  size_t end = line.size();
  while (end > 0 && isBlank(line[end - 1])) --end;
  if (end == 0 || line[end - 1] != '|') return "";
  const size_t closingBar = end - 1;
  size_t addrEnd = closingBar;
  while (addrEnd > 0 && isBlank(line[addrEnd - 1])) --addrEnd;
  if (addrEnd == closingBar) return "";
  size_t addrStart = addrEnd;
  while (addrStart > 0 && !isBlank(line[addrStart - 1])) --addrStart;
  size_t openingBar = addrStart;
  while (openingBar > 0 && isBlank(line[openingBar - 1])) --openingBar;
  if (openingBar == addrStart || openingBar == 0 || line[openingBar - 1] != '|') return "";

  const std::string_view address = line.substr(addrStart, addrEnd - addrStart);
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return "";
  const std::string_view host = address.substr(kScheme.size());
  if (host.size() <= domain.size() + 1 || !host.ends_with(domain) || host[host.size() - domain.size() - 1] != '.') {
    return "";
  }
  const std::string_view name = host.substr(0, host.size() - domain.size() - 1);
  if (!isQuickTunnelName(name) || name == "api" || name == "www") return "";
  return std::string(address);
}

std::string cloudflaredLogMessage(std::string_view line) {
  Result<json::object> obj = parseJsonObject(line);
  if (!obj.ok()) return std::string(line);
  std::string message;
  if (!JsonReader(*obj).str("message", &message).ok() || message.empty()) return std::string(line);
  return message;
}

struct TunnelRunner::Process {
  std::unique_ptr<Child> child;
  std::thread outReader;
  std::thread errReader;
  std::thread waiter;
  std::atomic<bool> finished{false};  // the waiter has returned

  // The address and exit queues of one start, each holding at most one
  // value: offers to a full queue are dropped, so no reader or waiter ever
  // waits on them.
  Mutex mu;
  CondVar cv;
  std::optional<std::string> address GUARDED_BY(mu);
  std::optional<Error> exit GUARDED_BY(mu);
};

TunnelRunner::TunnelRunner(TunnelRunnerHooks hooks) : hooks_(std::move(hooks)) {}

TunnelRunner::~TunnelRunner() {
  std::vector<std::shared_ptr<Process>> all;
  {
    MutexLock lock(&mu_);
    ++epoch_;  // a waiter still running changes and logs nothing
    process_.reset();
    all = std::move(started_);
  }
  for (const auto& proc : all) {
    killChild(proc->child.get());
    proc->child->stdoutPipe()->interrupt();
    proc->child->stderrPipe()->interrupt();
  }
  for (const auto& proc : all) {
    for (std::thread* t : {&proc->outReader, &proc->errReader, &proc->waiter}) {
      if (t->joinable()) t->join();
    }
  }
}

ConnectionState TunnelRunner::connection() const {
  MutexLock lock(&mu_);
  return connection_;
}

Result<std::string> TunnelRunner::ensureCloudflared(const Context& ctx) {
  hooks_.setStage("准备免费 HTTPS 连接组件（Cloudflare，首次约 55 MB）");
  const std::string path = (fs::path(hooks_.dataDir) / "runtime" / hooks_.release.fileName).string();
  RETURN_IF_ERROR(hooks_.download(ctx, hooks_.release, path));
  // The verified download is written 0600; the program must be runnable.
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return errorf("chmod %s: %s", path, ec.message());
  return path;
}

void TunnelRunner::reapFinished() {
  std::vector<std::shared_ptr<Process>> done;
  {
    MutexLock lock(&mu_);
    for (auto it = started_.begin(); it != started_.end();) {
      if ((*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = started_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& proc : done) {
    // The group is dead; a process that left it may still hold a pipe open.
    proc->child->stdoutPipe()->interrupt();
    proc->child->stderrPipe()->interrupt();
    proc->outReader.join();
    proc->errReader.join();
    proc->waiter.join();
  }
}

Error TunnelRunner::start(const Context& opCtx) {
  reapFinished();
  RETURN_IF_ERROR(hooks_.oauthPersistenceError());
  const Context ctx = opCtx.withCancel();
  ScopeExit cancelOnReturn([&ctx] { ctx.cancel(); });

  uint64_t epoch = 0;
  {
    MutexLock lock(&mu_);
    epoch = epoch_;
    if (process_ != nullptr) return Error();
    cancel_ = std::make_unique<Context>(ctx);
  }
  ScopeExit clearCancel([this, epoch] {
    MutexLock lock(&mu_);
    if (epoch_ == epoch) cancel_.reset();
  });
  // Read after the epoch: a settings save stops the tunnel before it
  // changes them, so a start that read old settings loses its epoch.
  const TunnelSettings settings = hooks_.settings();
  const bool named = settings.config.mode == "named";

  RETURN_IF_ERROR(hooks_.startEngine(ctx));
  ASSIGN_OR_RETURN(std::string program, ensureCloudflared(ctx));
  RETURN_IF_ERROR(hooks_.oauthPersistenceError());
  hooks_.setStage(named ? "连接 Cloudflare 固定域名隧道" : "连接 Cloudflare，等待 HTTPS 地址");
  const std::string configPath = (fs::path(hooks_.dataDir) / kEmptyConfigFile).string();
  RETURN_IF_ERROR(atomicWrite(configPath, "{}\n", 0600));

  ChildOptions options;
  options.program = std::move(program);
  options.args = cloudflaredArgs(configPath, named, hooks_.mcpAddr());
  std::vector<EnvVar> vars = {{"TUNNEL_TOKEN", ""}, {"TUNNEL_TOKEN_FILE", ""}, {"TUNNEL_URL", ""}};
  if (named) {
    if (settings.config.hostname.empty() || settings.token.empty()) {
      return Error::make("请先保存固定域名和 Cloudflare Tunnel token");
    }
    vars.emplace_back("TUNNEL_TOKEN", std::string(settings.token.view()));
  }
  options.env = mergedEnv(processEnvironment(), vars);
  options.workDir = hooks_.dataDir;
  options.out = ChildOptions::Stdio::kPipe;
  options.err = ChildOptions::Stdio::kPipe;
  Result<std::unique_ptr<Child>> started = Child::start(options);
  // The environment and the variables it was made from hold the token.
  for (std::string& entry : *options.env) secureZero(entry.data(), entry.size());
  for (EnvVar& var : vars) secureZero(var.second.data(), var.second.size());
  if (!started.ok()) return started.error();
  auto proc = std::make_shared<Process>();
  proc->child = std::move(started).value();
  if (Error err = attachChild(proc->child.get()); !err.ok()) {
    killChild(proc->child.get());
    proc->child->wait(Context::background()).error().discard();
    return err;
  }

  // A stop since the epoch was read: the process is never registered, so
  // nothing else knows it and it is ended here.
  bool lost = false;
  {
    MutexLock lock(&mu_);
    lost = epoch_ != epoch || ctx.done();
    if (!lost) {
      process_ = proc;
      started_.push_back(proc);
    }
  }
  if (lost) {
    killChild(proc->child.get());
    proc->child->wait(Context::background()).error().discard();
    return ctx.done() ? ctx.err() : canceledError();
  }

  // Each reader keeps its own copy: it masks the token in what it logs.
  proc->outReader = std::thread([this, p = proc.get(), s = settings.copy()] { readOutput(p, true, s); });
  proc->errReader = std::thread([this, p = proc.get(), s = settings.copy()] { readOutput(p, false, s); });
  proc->waiter = std::thread([this, proc, epoch, named] { awaitExit(proc, epoch, named); });

  std::optional<std::string> address;
  std::optional<Error> exited;
  Error waited;
  {
    const Context until = ctx.withTimeout(hooks_.addressWait);
    MutexLock lock(&proc->mu);
    waited = until.wait(&proc->mu, &proc->cv, [&] {
      proc->mu.assertHeld();
      return proc->address.has_value() || proc->exit.has_value();
    });
    address = proc->address;
    exited = proc->exit;
  }
  if (exited) {
    return wrap("连接建立失败：%w", exited->ok() ? Error::make("tunnel process exited") : *exited);
  }
  if (!waited.ok()) {
    killAndWait(proc.get());
    if (ctx.done()) return ctx.err();
    return Error::make("等待 Cloudflare 连接超时；请检查网络、隧道配置并查看连接日志");
  }
  if (ctx.done()) {
    killAndWait(proc.get());
    return ctx.err();
  }
  if (Error err = hooks_.oauthPersistenceError(); !err.ok()) {
    killAndWait(proc.get());
    return err;
  }
  {
    MutexLock lock(&mu_);
    lost = process_ != proc || epoch_ != epoch;
    if (!lost) connection_ = ConnectionState{true, *address, *address + "/mcp", ""};
  }
  if (lost) {
    killAndWait(proc.get());
    return canceledError();
  }
  if (!named) hooks_.revokeAll().discard();
  hooks_.log("info", "远程连接已启动。请在 ChatGPT 添加此 MCP 地址，并核对配对码。");
  return Error();
}

void TunnelRunner::killAndWait(Process* proc) {
  killChild(proc->child.get());
  MutexLock lock(&proc->mu);
  Context::background()
      .wait(&proc->mu, &proc->cv,
            [proc] {
              proc->mu.assertHeld();
              return proc->exit.has_value();
            })
      .discard();
}

void TunnelRunner::readOutput(Process* proc, bool fromStdout, const TunnelSettings& settings) {
  const bool named = settings.config.mode == "named";
  const std::string_view token = settings.token.view();
  auto handle = [&](std::string& line, bool cut) {
    // A token cut in two at the end of an over-long line would escape the
    // replacement below, so a tail that could begin one is dropped.
    if (cut && !token.empty()) line.resize(line.size() - std::min(line.size(), token.size() - 1));
    const std::string message = cloudflaredLogMessage(line);
    std::string address;
    if (named) {
      if (message.find(kRegistered) != std::string::npos) address = "https://" + settings.config.hostname;
    } else {
      address = quickTunnelAddress(message, hooks_.quickTunnelDomain);
    }
    if (!address.empty()) {
      MutexLock lock(&proc->mu);
      if (!proc->address) {
        proc->address = std::move(address);
        proc->cv.notifyAll();
      }
    }
    if (!token.empty()) replaceAll(line, token, kRedactedToken);
    hooks_.log("tunnel", line);
  };
  ReadPipe* pipe = fromStdout ? proc->child->stdoutPipe() : proc->child->stderrPipe();
  LineSplitter lines;
  std::string buf(4096, '\0');
  for (;;) {
    Result<size_t> n = pipe->read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    lines.feed(std::string_view(buf.data(), *n), handle);
  }
  lines.finish(handle);
}

void TunnelRunner::awaitExit(const std::shared_ptr<Process>& proc, uint64_t epoch, bool named) {
  proc->child->wait(Context::background()).error().discard();
  killChild(proc->child.get());  // whatever it started
  bool current = false;
  {
    MutexLock lock(&mu_);
    current = process_ == proc && epoch_ == epoch;
    if (current) {
      process_.reset();
      connection_ = ConnectionState{};
    }
  }
  {
    MutexLock lock(&proc->mu);
    proc->exit = proc->child->exitError();
    proc->cv.notifyAll();
  }
  if (current) {
    if (!named) hooks_.revokeAll().discard();
    hooks_.log("error", "远程连接进程已结束。");
  }
  proc->finished.store(true);
}

void TunnelRunner::stop() {
  std::unique_ptr<Context> cancel;
  std::shared_ptr<Process> proc;
  {
    MutexLock lock(&mu_);
    ++epoch_;
    cancel = std::move(cancel_);
    proc = std::move(process_);
    connection_ = ConnectionState{};
  }
  const bool named = hooks_.settings().config.mode == "named";
  if (cancel) cancel->cancel();
  if (!named) hooks_.revokeAll().discard();
  if (proc) killChild(proc->child.get());
  hooks_.log("info", "远程连接已停止。");
}

}  // namespace korvo
