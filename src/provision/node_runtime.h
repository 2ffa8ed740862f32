// Node.js for the engine: a usable node (22.12 or newer) with its npm found on
// the search path, or the pinned release downloaded and unpacked into the data
// directory without touching any system installation. Blocking; call from an
// operation's thread, never with a lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provision/archive.h"
#include "provision/download.h"

namespace korvo {

// The pinned Node.js release of the platform built and where it comes from.
struct NodeRelease {
  std::string site;        // distribution site, e.g. "https://nodejs.org"
  std::string version;     // "24.22.0"
  std::string fileName;    // archive name under /dist/v<version>/
  std::string dirName;     // top folder of the archive
  std::string executable;  // node below dirName ("bin/node", "node.exe")
  std::string sha256;      // expected digest of the archive
  uint64_t maxBytes = kNodeArchiveMaxBytes;
  ArchiveFormat format = ArchiveFormat::kTarGz;
  ExtractOptions extract;

  std::string url() const { return site + "/dist/v" + version + "/" + fileName; }
};

// Node.js 24.22.0 for this platform (linux-x64 tar.gz or win-x64 zip) from
// `site`.
NodeRelease pinnedNodeRelease(std::string site);

// A node executable and npm's command-line script that belongs to it.
struct NodePaths {
  std::string node;
  std::string npmCli;
  bool found() const { return !node.empty(); }
};

// True for "v22.12.0", "23.0.0", "v24.1"; false for "v22.11.9" or "24".
bool acceptedNodeVersion(std::string_view versionOutput);

// Runs `node --version` (killed after 5 s) and applies acceptedNodeVersion.
bool validNode(const Context& ctx, const std::string& nodePath);

// The existing npm-cli.js next to node (Windows layout), under ../lib (POSIX
// layout), or the same beside the file a linked node resolves to; "" if none.
std::string npmPath(const std::string& nodePath);

// <dataDir>/runtime/<dirName>/<executable>.
std::string privateNodePath(const std::string& dataDir, const NodeRelease& release);

// The node on the search path, then privateNode: the first that is valid and
// has npm. Nothing found gives empty paths; a bad candidate is skipped.
NodePaths findNode(const Context& ctx, const std::string& privateNode);

struct EnsureNodeOptions {
  std::string dataDir;
  NodeRelease release;
  std::string userAgent;  // downloadUserAgent(BuildSettings::version)
  // The operation's stage text (App::setStage).
  std::function<void(std::string)> setStage;
  // Download progress, as DownloadRequest::onProgress.
  std::function<void(int64_t received, int64_t total)> onProgress;
};

// findNode, else download the pinned archive into <dataDir>/downloads (kept:
// a later extraction needs no network), unpack it into <dataDir>/runtime and
// look again.
Result<NodePaths> ensureNode(const Context& ctx, const EnsureNodeOptions& options);

}  // namespace korvo
