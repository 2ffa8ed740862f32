// The engine's private configuration and environment: the config.json the
// host rewrites before every start, and the environment every engine-related
// child receives. Pure
// functions over their inputs; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/process_env.h"

namespace korvo {

// The variable the patched engine reads its state directory from.
inline constexpr std::string_view kEngineConfigDirVariable = "KORVO_DC_CONFIG_DIR";

// The 33 commands the engine's terminal tools refuse unless the user changed
// the list, in the order written.
const std::vector<std::string>& defaultBlockedCommands();

// What the host decides in the engine's config.json.
struct EngineConfigValues {
  std::vector<std::string> allowedDirectories;
  std::string defaultShell;
};

// The new text of config.json: `current` is the file's text, or nothing when
// it could not be read (then the host's members start a new object). The
// host's members are set, blockedCommands only when absent (an existing
// value, even null or [], stays), every other member is kept; members in
// ascending name order, two-space indentation, no final line feed. Text that
// is not a JSON object gives "私有引擎配置损坏：%w".
Result<std::string> rewriteEngineConfig(const std::optional<std::string>& current,
                                        const EngineConfigValues& values);

// The variables set for the engine on top of the host's environment:
// telemetry and browser downloads off, npm's audit and fund off, the private
// configuration directory, and PATH led by the node executable's directory.
std::vector<EnvVar> engineVariables(const std::vector<std::string>& hostEnv, const std::string& nodePath,
                                    const std::string& configDir, char pathListSeparator);

// mergedEnv of engineVariables: the environment of the engine, of its patch
// run and of the installation's children.
std::vector<std::string> engineEnv(const std::vector<std::string>& hostEnv, const std::string& nodePath,
                                   const std::string& configDir, char pathListSeparator);

}  // namespace korvo
