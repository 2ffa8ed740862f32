// Shared between share_task.cc and the platform's share_task_*.cc only.
#pragma once

#include <string>

#include "base/error.h"
#include "share/share_install.h"

namespace korvo {

// Registers or removes the task of an installation whose record (at
// infoPath) has been checked against its folder.
Error applyShareStartup(const ShareInstallInfo& info, const std::string& infoPath, bool enable);

}  // namespace korvo
