/*
 * Builds the host's command lines and checks an installation's identity before its logon task is
 * touched. setShareStartup loads the record from the folder, compares it with that folder and
 * passes it to the platform's applyShareStartup, which does the registering or removing.
 */
#include "share/share_task.h"

#include <algorithm>
#include <cctype>

#include "platform/files.h"
#include "share/share_task_internal.h"

namespace korvo {

namespace {

bool sameText(std::string_view a, std::string_view b, bool caseSensitive) {
  if (caseSensitive) return a == b;
  // The four-iterator form also compares lengths, so a mere prefix does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

bool taskNamePattern(std::string_view name, bool caseSensitive) {
  constexpr std::string_view kPrefix = "KorvoShare-";
  // The length test, 11 + 12 = 23 characters, runs first and keeps the slicing below in range.
  if (name.size() != kPrefix.size() + 12 || !sameText(name.substr(0, kPrefix.size()), kPrefix, caseSensitive)) {
    return false;
  }
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [caseSensitive](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!caseSensitive && c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::vector<std::string> shareHostArguments(const ShareInstallInfo& info) {
  // The POSIX code compares a registered entry's whole command with this list, so changing an
  // argument or its order makes existing entries look foreign.
  return {"--host", "--data-dir", info.directory, "--mcp-port", std::to_string(info.mcpPort),
          "--ui-port", "0", "--no-browser"};
}

std::vector<std::string> shareShortcutArguments(const ShareInstallInfo& info) {
  std::vector<std::string> args = shareHostArguments(info);
  // Relies on "--no-browser" being the last host argument.
  args.back() = "--no-browser=false";
  return args;
}

bool shareTaskIdentityValid(const ShareInstallInfo& info, const std::string& infoPath, bool caseSensitive) {
  if (info.directory.empty()) return false;
  const std::string dir = cleanPath(info.directory);
  return sameText(info.application, kShareApplication, caseSensitive) &&
         sameText(cleanPath(infoPath), utf8Path(fsPath(dir) / fsPath(kShareInstallFile)), caseSensitive) &&
         sameText(cleanPath(info.executable), shareHostExecutable(dir), caseSensitive) &&
         taskNamePattern(info.taskName, caseSensitive) && isShareMcpPort(info.mcpPort);
}

Error setShareStartup(const std::string& dataDir, bool enable) {
  const std::string infoPath = utf8Path(fsPath(dataDir) / fsPath(kShareInstallFile));
  ASSIGN_OR_RETURN(std::string text, readFile(infoPath));
  Result<ShareInstallInfo> info = decodeShareInstallInfo(text);
  // Exact comparison: dataDir must be spelled as recorded.
  if (!info.ok() || info->application != kShareApplication || info->directory != dataDir ||
      info->taskName != shareTaskName(dataDir)) {
    return Error::make("安装身份无效");
  }
  return applyShareStartup(*info, infoPath, enable);
}

}  // namespace korvo
