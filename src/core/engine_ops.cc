// The engine operations of App: start the installed engine with its private
// configuration, and install the pinned engine before starting it. Both run
// as operation work, so opMu_ is held by the caller throughout.
#include "core/app.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/allocator.h"
#include "base/strformat.h"
#include "base/web_assets.h"
#include "engine/engine_client.h"
#include "engine/engine_config.h"
#include "platform/files.h"
#include "platform/process_env.h"
#include "provision/engine_install.h"
#include "provision/engine_layout.h"
#include "provision/node_runtime.h"

namespace korvo {

namespace {

// The launch covers Node.js loading the engine, its handshake and its tool
// list; the engine needs about 1.5 s of it.
constexpr auto kLaunchLimit = std::chrono::seconds(35);

// "<stage> 42%", or "<stage> 12 MiB" while the length is unknown.
std::string progressStage(const std::string& stage, int64_t received, int64_t total) {
  if (total > 0) return strformat("%s %d%%", stage, received * 100 / total);
  return strformat("%s %d MiB", stage, received / (1024 * 1024));
}

}  // namespace

void App::setStageQuietly(std::string stage) {
  MutexLock lock(&mu_);
  setup_.stage = std::move(stage);
}

void App::publishEngine(std::shared_ptr<Engine> engine) {
  std::shared_ptr<Engine> previous;
  {
    MutexLock lock(&mu_);
    previous = std::exchange(engine_, std::move(engine));
  }
  if (previous) previous->Stop();
}

std::string App::privateNode() const {
  return privateNodePath(dataDir_, pinnedNodeRelease(settings_.nodeDistSite));
}

Error App::startEngine(const Context& ctx) {
  RETURN_IF_ERROR(ctx.err());
  if (std::shared_ptr<Engine> running = currentEngine(); running != nullptr && running->Alive()) return Error();
  if (!engineInstalled()) return Error::make("请先点击“准备组件”，完成首次安装");
  const NodePaths node = findNode(ctx, privateNode());
  RETURN_IF_ERROR(ctx.err());
  if (!node.found()) return Error::make("找不到 Node.js 运行时，请重新准备组件");

  const EnginePaths paths = enginePaths(dataDir_);
  const std::vector<std::string> env =
      engineEnv(processEnvironment(), node.node, paths.configDir, pathListSeparator());

  // The package is checked again before every start: files changed since
  // the installation keep the engine stopped.
  const std::optional<std::string_view> patch = webAsset("patch-engine.cjs");
  if (!patch) return Error::make("embedded file missing: patch-engine.cjs");
  RETURN_IF_ERROR(atomicWrite(paths.patchScript, *patch, 0600));
  if (Error err = runLogged(ctx, paths.engineDir, env, node.node,
                            {paths.patchScript, paths.packageDir, paths.configDir});
      !err.ok()) {
    return wrap("引擎校验失败：%w", err);
  }

  std::optional<std::string> current;
  if (Result<std::string> text = readFile(paths.configFile); text.ok()) current = std::move(text).value();
  ASSIGN_OR_RETURN(std::string configText,
                   rewriteEngineConfig(current, EngineConfigValues{cfg().allowedDirectories, defaultShell()}));
  RETURN_IF_ERROR(atomicWrite(paths.configFile, configText, 0600));

  setStage("启动本地 MCP 引擎");
  Result<std::shared_ptr<Engine>> launched =
      LaunchEngine(ctx.withTimeout(kLaunchLimit), node.node, paths.entryScript, workspaceDir_,
                   [this](std::string_view level, std::string_view message) { log(level, message); }, env,
                   settings_.version, engineLoop_);
  if (!launched.ok()) return launched.error();
  std::shared_ptr<Engine> engine = std::move(launched).value();
  if (Error err = ctx.err(); !err.ok()) {
    engine->Stop();  // cancelled meanwhile: never published
    return err;
  }
  const size_t toolCount = engine->tools().size();
  publishEngine(std::move(engine));
  log("info", strformat("开源引擎已就绪，共发现 %d 个原始工具。", toolCount));
  // The check, the handshake and the tool list left freed memory behind
  // (about 0.1 MB): the host idles from here on.
  releaseFreeMemory();
  return Error();
}

Error App::installEngine(const Context& ctx) {
  publishEngine(nullptr);  // npm replaces the files the running engine uses

  std::string downloadStage;
  EnsureNodeOptions nodeOptions;
  nodeOptions.dataDir = dataDir_;
  nodeOptions.release = pinnedNodeRelease(settings_.nodeDistSite);
  nodeOptions.userAgent = downloadUserAgent(settings_.version);
  nodeOptions.setStage = [this, &downloadStage](std::string stage) {
    downloadStage = stage;
    setStage(std::move(stage));
  };
  nodeOptions.onProgress = [this, &downloadStage](int64_t received, int64_t total) {
    setStageQuietly(progressStage(downloadStage, received, total));
  };
  ASSIGN_OR_RETURN(NodePaths node, ensureNode(ctx, nodeOptions));

  const EnginePaths paths = enginePaths(dataDir_);
  const std::vector<std::string> hostEnv = processEnvironment();
  std::vector<EnvVar> vars = engineVariables(hostEnv, node.node, paths.configDir, pathListSeparator());
  EngineInstallOptions options;
  options.dataDir = dataDir_;
  options.env = mergedEnv(hostEnv, vars);
  // npm keeps its cache and logs with the rest of the host's downloads, not
  // in the user's home, and does not look for its own updates.
  vars.emplace_back("NPM_CONFIG_CACHE", paths.npmCacheDir);
  vars.emplace_back("NPM_CONFIG_UPDATE_NOTIFIER", "false");
  options.npmEnv = mergedEnv(hostEnv, vars);
  options.node = std::move(node);
  options.run = [this](const Context& c, const std::string& workDir, const std::vector<std::string>& env,
                       const std::string& program, const std::vector<std::string>& args) {
    return runLogged(c, workDir, env, program, args);
  };
  options.setStage = [this](std::string stage) { setStage(std::move(stage)); };
  RETURN_IF_ERROR(installEnginePackage(ctx, options));
  return startEngine(ctx);
}

}  // namespace korvo
