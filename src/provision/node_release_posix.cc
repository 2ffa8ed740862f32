#include "provision/node_runtime.h"

namespace korvo {

NodeRelease pinnedNodeRelease(std::string site) {
  NodeRelease r;
  r.site = std::move(site);
  r.version = "24.22.0";
  r.fileName = "node-v24.22.0-linux-x64.tar.gz";
  r.dirName = "node-v24.22.0-linux-x64";
  r.executable = "bin/node";
  r.sha256 = "28ea0a438de9a13bd7891fd758eee6c7819ee8af5442dfd8d45bd65e56d4228c";
  r.format = ArchiveFormat::kTarGz;
  // The tarball's launchers are links into lib/; the host never uses them
  // (npmPath finds npm-cli.js itself), so exactly these are left out and
  // every other link is still refused.
  const std::string bin = r.dirName + "/bin/";
  r.extract.skippedLinks = {
      {bin + "npm", "../lib/node_modules/npm/bin/npm-cli.js"},
      {bin + "npx", "../lib/node_modules/npm/bin/npx-cli.js"},
      {bin + "corepack", "../lib/node_modules/corepack/dist/corepack.js"},
  };
  return r;
}

}  // namespace korvo
