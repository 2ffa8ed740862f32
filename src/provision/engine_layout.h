// Where the pinned engine lives in the data directory and how its
// installation is marked complete. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvo {

// The pinned engine package.
inline constexpr std::string_view kEnginePackageName = "@wonderwhy-er/desktop-commander";
inline constexpr std::string_view kEngineVersion = "0.3.5";

// The ready marker's exact contents: the engine version and a line feed.
std::string engineReadyMarkerText();

// The engine's files under the data directory.
struct EnginePaths {
  std::string engineDir;    // <data>/engine, the private npm project
  std::string packageDir;   // <engine>/node_modules/@wonderwhy-er/desktop-commander
  std::string entryScript;  // <package>/dist/index.js
  std::string patchScript;  // <engine>/patch-engine.cjs
  std::string readyMarker;  // <engine>/.korvo-ready
  std::string configDir;    // <data>/engine-config, the engine's private state
  std::string configFile;   // <configDir>/config.json
  std::string npmCacheDir;  // <data>/downloads/npm-cache, npm's cache for the installation
};
EnginePaths enginePaths(const std::string& dataDir);

}  // namespace korvo
