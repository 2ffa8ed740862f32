// Installer mode: the program started without --host installs the share
// edition (share/share_install.h) and reports the outcome.
#include <cstdio>

#include "base/flags.h"
#include "core/host.h"
#include "platform/shell.h"
#include "share/share_install.h"

namespace korvo {

// Parses the flags, leaves the work to installShare and turns its error into a message for the
// user. Unlike in the host, noBrowser starts as false here.
int runInstaller(const BuildSettings& settings, const std::vector<std::string>& args) {
  std::string dir = shareDefaultDirectory();
  int64_t mcpPort = kShareOrdinaryPort;
  bool noBrowser = false;
  FlagSet flags("korvo-share");
  flags.addString("install-dir", &dir, "Dedicated Korvo Share installation directory");
  flags.addInt("mcp-port", &mcpPort, "Dedicated MCP listener; pilot invitations use 17342");
  flags.addBool("no-browser", &noBrowser, "Install without opening the local setup page");
  if (std::optional<int> code = parseOrExitCode(flags, args)) return *code;
  ShareInstaller installer;
  installer.version = settings.version;
  // Passing the host's own probe lets the installation code recognise a running host by the same
  // rules as a second host start.
  installer.reopen = reopenExisting;
  Error err = installShare(installer, dir, mcpPort, noBrowser);
  if (err.ok()) return 0;
  // The flag also selects the report: with it, the message goes to stderr and the status is 1.
  if (noBrowser) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  showStartupError("Korvo Share", err.message());
  return 0;
}

}  // namespace korvo
