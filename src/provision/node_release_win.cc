/*
 * Describes the Windows x64 release, a zip with node.exe directly in its top folder; the size
 * limit and extraction options keep their defaults.
 */
#include "provision/node_runtime.h"

namespace korvo {

NodeRelease pinnedNodeRelease(std::string site) {
  NodeRelease r;
  r.site = std::move(site);
  r.version = "24.22.0";
  r.fileName = "node-v24.22.0-win-x64.zip";
  r.dirName = "node-v24.22.0-win-x64";
  r.executable = "node.exe";
  r.sha256 = "f9683a19877e12a9b167305c8db71040d812876359de21f0d2e97c3f321f80c3";
  r.format = ArchiveFormat::kZip;
  return r;
}

}  // namespace korvo
