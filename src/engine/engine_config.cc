#include "engine/engine_config.h"

#include <algorithm>
#include <filesystem>

#include "base/json.h"

namespace korvo {

namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 text here; a narrow std::filesystem::path would be read in
// the ANSI code page on Windows.
fs::path fromUtf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string toUtf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y)); });
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The host's PATH: the entry named exactly PATH, else one named in another
// letter case (Windows keeps "Path").
std::string hostPath(const std::vector<std::string>& hostEnv) {
  const std::string* folded = nullptr;
  for (const std::string& e : hostEnv) {
    const std::string_view name = envName(e);
    if (name.size() == e.size()) continue;  // no '='
    if (name == "PATH") return e.substr(name.size() + 1);
    if (folded == nullptr && equalFoldAscii(name, "PATH")) folded = &e;
  }
  return folded != nullptr ? folded->substr(4 + 1) : std::string();
}

json::array stringArray(const std::vector<std::string>& items) {
  json::array a;
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

EnginePaths enginePaths(const std::string& dataDir) {
  const fs::path data = fromUtf8(dataDir);
  const fs::path engine = data / "engine";
  const fs::path package = engine / "node_modules" / fromUtf8(kEnginePackageName);
  const fs::path config = data / "engine-config";
  EnginePaths p;
  p.engineDir = toUtf8(engine);
  p.packageDir = toUtf8(package);
  p.entryScript = toUtf8(package / "dist" / "index.js");
  p.patchScript = toUtf8(engine / "patch-engine.cjs");
  p.readyMarker = toUtf8(engine / ".korvo-ready");
  p.configDir = toUtf8(config);
  p.configFile = toUtf8(config / "config.json");
  p.npmCacheDir = toUtf8(data / "downloads" / "npm-cache");
  return p;
}

const std::vector<std::string>& defaultBlockedCommands() {
  static const std::vector<std::string> kCommands = {
      "mkfs",  "format",   "mount",   "umount",   "fdisk",    "dd",      "parted", "diskpart", "sudo",
      "su",    "passwd",   "adduser", "useradd",  "usermod",  "groupadd", "chsh",  "visudo",   "shutdown",
      "reboot", "halt",    "poweroff", "init",    "iptables", "firewall", "netsh", "sfc",      "bcdedit",
      "reg",   "net",      "sc",      "runas",    "cipher",   "takeown"};
  return kCommands;
}

Result<std::string> rewriteEngineConfig(const std::optional<std::string>& current,
                                        const EngineConfigValues& values) {
  json::object config;
  if (current) {
    Result<json::object> parsed = parseJsonObject(*current);
    if (!parsed.ok()) return wrap("私有引擎配置损坏：%w", parsed.error());
    config = std::move(parsed).value();
  }
  config["allowedDirectories"] = stringArray(values.allowedDirectories);
  if (!config.contains("blockedCommands")) config["blockedCommands"] = stringArray(defaultBlockedCommands());
  config["telemetryEnabled"] = false;
  config["welcomeOnboardingEligible"] = false;
  config["pendingWelcomeOnboarding"] = false;
  config["fileReadLineLimit"] = 1000;
  config["fileWriteLineLimit"] = 1000;
  config["defaultShell"] = values.defaultShell;

  // The same member order on every write, so the file only changes when a
  // value does.
  std::vector<std::string> names;
  names.reserve(config.size());
  for (const auto& member : config) names.emplace_back(member.key());
  std::sort(names.begin(), names.end());
  json::object sorted;
  sorted.reserve(config.size());
  for (const std::string& name : names) sorted.emplace(name, std::move(config[name]));
  return indentJson(sorted);
}

std::vector<EnvVar> engineVariables(const std::vector<std::string>& hostEnv, const std::string& nodePath,
                                    const std::string& configDir, char pathListSeparator) {
  std::string path = toUtf8(fromUtf8(nodePath).parent_path());
  // An empty element would put the working directory on the search path.
  if (const std::string rest = hostPath(hostEnv); !rest.empty()) {
    path += pathListSeparator;
    path += rest;
  }
  return {
      {"DESKTOP_COMMANDER_DISABLE_TELEMETRY", "1"},
      {"PUPPETEER_SKIP_DOWNLOAD", "true"},
      {"NPM_CONFIG_AUDIT", "false"},
      {"NPM_CONFIG_FUND", "false"},
      {std::string(kEngineConfigDirVariable), configDir},
      {"PATH", std::move(path)},
  };
}

std::vector<std::string> engineEnv(const std::vector<std::string>& hostEnv, const std::string& nodePath,
                                   const std::string& configDir, char pathListSeparator) {
  return mergedEnv(hostEnv, engineVariables(hostEnv, nodePath, configDir, pathListSeparator));
}

}  // namespace korvo
