// The logon task of an installation and the switches around it: registering
// or removing it (setShareStartup), starting it now, and stopping the host it
// runs before an upgrade. On Windows a Task Scheduler task driven by the
// embedded PowerShell scripts; elsewhere an XDG autostart entry whose command
// is started detached in a session of its own. Blocking; any thread, no lock
// held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "share/share_install.h"

namespace korvo {

// Registers (enable) or removes (disable) the logon task of the installation
// whose folder is dataDir, which must hold its own share-install.json.
// Enabling also places the management shortcut in the folder and on the
// desktop (a desktop that cannot take it does not fail the call).
Error setShareStartup(const std::string& dataDir, bool enable);

// Starts the registered logon task of the installation now.
Error startShareTask(const ShareInstallInfo& info);

// Stops the host run by this installation's own task (never another process).
Error stopShareInstallation(const ShareInstallInfo& info);

// Writes the files the platform's task needs into the folder before
// setShareStartup runs (share-task.ps1 on Windows; nothing elsewhere).
Error writeShareTaskFiles(const std::string& folder);

// The arguments the task gives the installed host, and those of the
// management shortcut (which opens the page).
std::vector<std::string> shareHostArguments(const ShareInstallInfo& info);
std::vector<std::string> shareShortcutArguments(const ShareInstallInfo& info);

// The identity checks the task scripts make before touching a task: the
// application, the record's place in its directory, the executable, the
// task-name pattern and the port. `caseSensitive` selects the comparison of
// the names and paths.
bool shareTaskIdentityValid(const ShareInstallInfo& info, const std::string& infoPath, bool caseSensitive);

}  // namespace korvo
