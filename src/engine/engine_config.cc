/*
 * Produces two values for starting the engine and leaves writing and launching to the callers. For
 * the configuration, the current text is parsed, the host's members are laid over it, and the
 * result is rebuilt in name order and serialized. For the environment, a short list of overrides
 * is derived from the host's variables and then merged with those same variables. The two paths
 * share no state.
 */
#include "engine/engine_config.h"

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "platform/files.h"

namespace korvo {

namespace {

// An empty list gives an empty array, so the member is still written, as [].
json::array stringArray(const std::vector<std::string>& items) {
  json::array a;
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

const std::vector<std::string>& defaultBlockedCommands() {
  // Built once on first use, which C++ makes thread-safe; the returned reference stays valid until
  // the program's static objects are destroyed.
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
    // Stopping here, rather than starting from an empty object, keeps a damaged file's other
    // members from being replaced by defaults.
    if (!parsed.ok()) return wrap("私有引擎配置损坏：%w", parsed.error());
    config = std::move(parsed).value();
  }
  config["allowedDirectories"] = stringArray(values.allowedDirectories);
  if (!config.contains("blockedCommands")) config["blockedCommands"] = stringArray(defaultBlockedCommands());
  // Unlike blockedCommands, these are assigned unconditionally, so an edit made in the file lasts
  // only until the next rewrite.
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
  // Each name came from config, so the lookup finds an existing member; its value is moved out,
  // and config must not be read for values afterwards.
  for (const std::string& name : names) sorted.emplace(name, std::move(config[name]));
  return indentJson(sorted);
}

std::vector<EnvVar> engineVariables(const std::vector<std::string>& hostEnv, const std::string& nodePath,
                                    const std::string& configDir, char pathListSeparator) {
  // With node at /opt/node/bin/node, a host PATH of /usr/bin and ':' as separator, this becomes
  // /opt/node/bin:/usr/bin; with no host PATH it stays /opt/node/bin.
  std::string path = utf8Path(fsPath(nodePath).parent_path());
  // An empty element would put the working directory on the search path.
  if (const std::string rest = envValue(hostEnv, "PATH"); !rest.empty()) {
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
  // hostEnv serves twice: as the source of the PATH being extended and as the base of the merge.
  return mergedEnv(hostEnv, engineVariables(hostEnv, nodePath, configDir, pathListSeparator));
}

}  // namespace korvo
