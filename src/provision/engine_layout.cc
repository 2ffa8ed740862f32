/*
 * Derives every engine path from the data directory by joining fixed names, so the installer and
 * its callers agree on one layout.
 */
#include "provision/engine_layout.h"

#include <filesystem>

#include "platform/files.h"

namespace korvo {

namespace fs = std::filesystem;

std::string engineReadyMarkerText() { return std::string(kEngineVersion) + "\n"; }

EnginePaths enginePaths(const std::string& dataDir) {
  const fs::path data = fsPath(dataDir);
  const fs::path engine = data / "engine";
  // The package name contains a slash, so this join adds two folder levels, the scope folder and
  // the package folder inside it.
  const fs::path package = engine / "node_modules" / fsPath(kEnginePackageName);
  const fs::path config = data / "engine-config";
  EnginePaths p;
  p.engineDir = utf8Path(engine);
  p.packageDir = utf8Path(package);
  p.entryScript = utf8Path(package / "dist" / "index.js");
  p.patchScript = utf8Path(engine / "patch-engine.cjs");
  p.readyMarker = utf8Path(engine / ".korvo-ready");
  p.configDir = utf8Path(config);
  p.configFile = utf8Path(config / "config.json");
  p.npmCacheDir = utf8Path(data / "downloads" / "npm-cache");
  return p;
}

}  // namespace korvo
