#include "provision/engine_install.h"

#include <filesystem>
#include <system_error>

#include "base/web_assets.h"
#include "platform/files.h"
#include "provision/file_stream.h"

namespace korvo {

namespace {

// One embedded file of web/; missing only in a broken build.
Result<std::string_view> embedded(std::string_view name) {
  std::optional<std::string_view> data = webAsset(name);
  if (!data) return errorf("embedded file missing: %s", name);
  return *data;
}

// An embedded one-line check script, as node's -e argument.
std::string checkScript(std::string_view name) {
  std::string_view text = webAsset(name).value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::vector<std::string> npmCiArgs(const std::string& npmCli) {
  return {npmCli, "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--omit=dev", "--include=optional"};
}

std::vector<std::string> ripgrepCheckArgs() {
  return {"--input-type=module", "-e", checkScript("engine-check-ripgrep.mjs")};
}

std::vector<std::string> imageCheckArgs() {
  return {"--input-type=module", "-e", checkScript("engine-check-image.mjs")};
}

Error installEnginePackage(const Context& ctx, const EngineInstallOptions& options) {
  const EnginePaths paths = enginePaths(options.dataDir);
  const std::string& node = options.node.node;
  RETURN_IF_ERROR(makeDirs(paths.engineDir));
  {
    // Deleted first: until the marker is written again the engine counts as
    // not installed, whatever happens below. A failure is ignored: npm, which
    // rewrites this folder next, fails too where it cannot be deleted.
    std::error_code ignored;
    std::filesystem::remove(fsPath(paths.readyMarker), ignored);
  }

  struct ProjectFile {
    std::string_view asset;
    std::string_view name;
  };
  for (const ProjectFile& f : {ProjectFile{"runtime-package.json", "package.json"},
                               ProjectFile{"runtime-lock.json", "package-lock.json"},
                               ProjectFile{"patch-engine.cjs", "patch-engine.cjs"}}) {
    ASSIGN_OR_RETURN(std::string_view bytes, embedded(f.asset));
    RETURN_IF_ERROR(atomicWrite(utf8Path(fsPath(paths.engineDir) / fsPath(f.name)), bytes, 0600));
  }

  options.setStage("安装已锁定的开源组件（首次需要联网；无付费账户）");
  if (Error err = options.run(ctx, paths.engineDir, options.npmEnv, node, npmCiArgs(options.node.npmCli));
      !err.ok()) {
    return wrap("npm 安装失败：%w；可查看日志后重试", err);
  }

  options.setStage("校验并隔离引擎配置，关闭遥测和自动浏览器下载");
  if (Error err = options.run(ctx, paths.engineDir, options.env, node,
                              {paths.patchScript, paths.packageDir, paths.configDir});
      !err.ok()) {
    return wrap("引擎完整性检查失败：%w", err);
  }
  if (Error err = options.run(ctx, paths.engineDir, options.env, node, ripgrepCheckArgs()); !err.ok()) {
    return wrap("ripgrep 初始化失败：%w", err);
  }
  if (Error err = options.run(ctx, paths.engineDir, options.env, node, imageCheckArgs()); !err.ok()) {
    return wrap("图像组件初始化失败：%w", err);
  }
  return atomicWrite(paths.readyMarker, engineReadyMarkerText(), 0600);
}

}  // namespace korvo
