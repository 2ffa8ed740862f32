// The life of one host process: flags, single-instance probe, listeners,
// instance.json, serving and the ordered shutdown; and the installer mode of
// the program. Called from main only (reopenExisting also by the installer).
#pragma once

#include <string>
#include <vector>

#include "base/build_settings.h"

namespace korvo {

// Runs the host with the arguments that followed --host; returns the exit
// status of the process.
int runApplication(const BuildSettings& settings, const std::vector<std::string>& args);

// Runs the installer with the program's arguments (none of them --host
// first); returns the exit status of the process.
int runInstaller(const BuildSettings& settings, const std::vector<std::string>& args);

// True when a running host owns dataDir (and, unless noBrowser, its control
// panel was opened).
bool reopenExisting(const std::string& dataDir, bool noBrowser);

// The default data directory.
std::string defaultDataDir();

}  // namespace korvo
